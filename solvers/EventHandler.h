#pragma once
// Work that runs around a solve: a solver sends its handlers, in list order, the start and end
// of the solve and, through its loops, the start and end of every iteration and of every subset
// of an iteration. A handler overrides the hooks of the events it reacts to.
//
// A disabled handler receives no events and takes no part in its solver's configure and
// configuration. Handlers register their own parameters; all handlers of one solver read and write
// the same "EventHandler" block, so their parameter names must differ.
#include "host/core/Configurable.h"

#include <cstdint>

namespace Kestrion
{
	class Progress;
	class Selection;
	class SharedImageSet;
}

namespace Kestrion::CT
{
	class EventHandler : public Configurable
	{
	public:
		/// Event types; the numbers are those of stored configurations and traces.
		enum EventType : std::int32_t
		{
			Start = 0,            ///< Solver::solve, before the method
			PreIteration = 1,     ///< before iteration n
			PreSubIteration = 2,  ///< before subset i of iteration n
			PostSubIteration = 3, ///< after subset i of iteration n
			PostIteration = 4,    ///< after iteration n
			End = 5               ///< Solver::solve, after the method, whatever it returned
		};

		/// One event. Iteration and sub-iteration count from 0; -1 where they do not apply (start
		/// and end, and the iteration events' sub-iteration). The filtered back-projection sends
		/// its sub-iteration events with both at -1.
		struct Event
		{
			std::int32_t type = Start;
			std::int32_t iteration = -1;
			std::int32_t subIteration = -1;

			friend bool operator==(const Event&, const Event&) = default;
		};

		EventHandler();
		~EventHandler() override;

		bool enabled() const { return m_enabled; }
		void setEnabled(bool enabled) { m_enabled = enabled; }

		/// Sends one event to its hook: nothing when disabled or for a type outside 0 to 5. The
		/// subset (projection frames) matters only to the two sub-iteration hooks.
		void compute(SharedImageSet& solution, Event event, Progress* progress, const Selection& subset);

	protected:
		virtual void startImpl(SharedImageSet& solution, Event event, Progress* progress);
		virtual void preIterationImpl(SharedImageSet& solution, Event event, Progress* progress);
		virtual void preSubIterationImpl(SharedImageSet& solution, Event event, Progress* progress, const Selection& subset);
		virtual void postSubIterationImpl(SharedImageSet& solution, Event event, Progress* progress, const Selection& subset);
		virtual void postIterationImpl(SharedImageSet& solution, Event event, Progress* progress);
		virtual void endImpl(SharedImageSet& solution, Event event, Progress* progress);

	private:
		bool m_enabled = true;
	};

	/// A handler that does one thing at one event: its target. Start and end targets match every
	/// start or end event; iteration targets match their iteration, sub-iteration targets their
	/// iteration and subset.
	class EventHandlerWithTarget : public EventHandler
	{
	public:
		explicit EventHandlerWithTarget(Event target);
		~EventHandlerWithTarget() override;

		Event target() const { return m_target; }

	protected:
		virtual void computeEvent(SharedImageSet& solution, Progress* progress) = 0;

		void startImpl(SharedImageSet& solution, Event event, Progress* progress) override;
		void preIterationImpl(SharedImageSet& solution, Event event, Progress* progress) override;
		void preSubIterationImpl(SharedImageSet& solution, Event event, Progress* progress, const Selection& subset) override;
		void postSubIterationImpl(SharedImageSet& solution, Event event, Progress* progress, const Selection& subset) override;
		void postIterationImpl(SharedImageSet& solution, Event event, Progress* progress) override;
		void endImpl(SharedImageSet& solution, Event event, Progress* progress) override;

	private:
		/// The target is of this type and, for iteration events, matches the event's indices.
		bool matches(Event event, bool withSubIteration) const;

		const Event m_target;
	};
}
