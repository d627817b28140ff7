/*
 * Routes solver events to per-event hooks, and lets a handler with a target narrow them to one
 * moment. compute is the entry point: it drops events for disabled handlers and picks the hook by
 * event type. EventHandlerWithTarget overrides all six hooks, and each calls computeEvent only if
 * the stored target fits the event. The target is fixed at construction, so matching keeps no
 * state between events.
 */
#include "solvers/EventHandler.h"

namespace Kestrion::CT
{
	EventHandler::EventHandler() = default;
	EventHandler::~EventHandler() = default;

	void EventHandler::compute(SharedImageSet& solution, Event event, Progress* progress, const Selection& subset)
	{
		if (!m_enabled)
			return;
		switch (event.type)
		{
			case Start:
				startImpl(solution, event, progress);
				break;
			case PreIteration:
				preIterationImpl(solution, event, progress);
				break;
			case PreSubIteration:
				preSubIterationImpl(solution, event, progress, subset);
				break;
			case PostSubIteration:
				postSubIterationImpl(solution, event, progress, subset);
				break;
			case PostIteration:
				postIterationImpl(solution, event, progress);
				break;
			case End:
				endImpl(solution, event, progress);
				break;
			default:
				// Unknown types are dropped: a handler cannot stop a solve.
				break;
		}
	}

	// Empty defaults let a handler override just the hooks it needs; a plain EventHandler accepts
	// events and does nothing.
	void EventHandler::startImpl(SharedImageSet&, Event, Progress*) {}
	void EventHandler::preIterationImpl(SharedImageSet&, Event, Progress*) {}
	void EventHandler::preSubIterationImpl(SharedImageSet&, Event, Progress*, const Selection&) {}
	void EventHandler::postSubIterationImpl(SharedImageSet&, Event, Progress*, const Selection&) {}
	void EventHandler::postIterationImpl(SharedImageSet&, Event, Progress*) {}
	void EventHandler::endImpl(SharedImageSet&, Event, Progress*) {}

	EventHandlerWithTarget::EventHandlerWithTarget(Event target)
		: m_target(target)
	{
	}

	EventHandlerWithTarget::~EventHandlerWithTarget() = default;

	bool EventHandlerWithTarget::matches(Event event, bool withSubIteration) const
	{
		// Iteration events pass withSubIteration as false, so a target {PostIteration, 4, 7} still
		// fires on {PostIteration, 4, -1}. A target {PostSubIteration, 2, 0} fires after subset 0
		// of iteration 2, but not after subset 1.
		return m_target.type == event.type && m_target.iteration == event.iteration && (!withSubIteration || m_target.subIteration == event.subIteration);
	}

	void EventHandlerWithTarget::startImpl(SharedImageSet& solution, Event, Progress* progress)
	{
		// Only the type counts here: whatever indices a Start target carries are ignored.
		if (m_target.type == Start)
			computeEvent(solution, progress);
	}

	void EventHandlerWithTarget::preIterationImpl(SharedImageSet& solution, Event event, Progress* progress)
	{
		if (matches(event, false))
			computeEvent(solution, progress);
	}

	void EventHandlerWithTarget::preSubIterationImpl(SharedImageSet& solution, Event event, Progress* progress, const Selection&)
	{
		if (matches(event, true))
			computeEvent(solution, progress);
	}

	void EventHandlerWithTarget::postSubIterationImpl(SharedImageSet& solution, Event event, Progress* progress, const Selection&)
	{
		// The type comparison in matches separates this hook from the one before the subset, which
		// may carry the same indices.
		if (matches(event, true))
			computeEvent(solution, progress);
	}

	void EventHandlerWithTarget::postIterationImpl(SharedImageSet& solution, Event event, Progress* progress)
	{
		if (matches(event, false))
			computeEvent(solution, progress);
	}

	void EventHandlerWithTarget::endImpl(SharedImageSet& solution, Event, Progress* progress)
	{
		if (m_target.type == End)
			computeEvent(solution, progress);
	}
}
