#include "solvers/Solver.h"
#include "data/ConeBeamUtils.h"
#include "host/core/Log.h"
#include "host/lib/Progress.h"
#include "projectors/CBCTProjector.h"
#include "solvers/Functional.h"
#include "solvers/LinearResidual.h"
#include "solvers/OptimizationProblem.h"

#include "host/core/Properties.h"
#include "host/lib/Selection.h"
#include "solvers/StandardEventHandlers.h"

namespace Kestrion::CT
{
	Solver::Solver(OptimizationProblem& problem)
		: m_problem(problem.currentSolution(), problem.dataTerm(), problem.regTerms())
	{
		installStandardEventHandlers(problem);
	}

	Solver::~Solver()
	{
		// The links point at handlers that go before the parameters.
		for (const auto& link : m_links)
			if (link)
				link->disconnect();
	}

	void Solver::installStandardEventHandlers(OptimizationProblem& problem)
	{
		addEventHandler(makeInitializer(*this));
		linkEnabled(p_cropFan, addEventHandler(makeCropFanEventHandler(*this)));
		// The logging handler records the caller's objective, with every term the caller enabled.
		addEventHandler(makeLoggingHandler(problem));
		linkEnabled(p_forcePositivity, addEventHandler(makePositivityHandler()));
		addEventHandler(makeMemoryManager(*this)).setEnabled(true);
	}

	EventHandler& Solver::addEventHandler(std::unique_ptr<EventHandler> handler)
	{
		m_handlers.push_back(std::move(handler));
		return *m_handlers.back();
	}

	void Solver::linkEnabled(Parameter<bool>& parameter, EventHandler& handler)
	{
		handler.setEnabled(parameter.value());
		EventHandler* target = &handler;
		const Parameter<bool>* source = &parameter;
		m_links.push_back(parameter.signalValueChanged.connect([target, source] { target->setEnabled(source->value()); }));
	}

	void Solver::configure(const Properties* properties)
	{
		if (!properties)
			return;
		Configurable::configure(properties);
		const Properties* block = properties->subProperties("EventHandler");
		for (const auto& handler : m_handlers)
			if (handler && handler->enabled())
				handler->configure(block);
	}

	void Solver::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		Configurable::configuration(properties);
		Properties* block = properties->addSubProperties("EventHandler");
		for (const auto& handler : m_handlers)
			if (handler && handler->enabled())
				handler->configuration(block);
	}

	void Solver::sendEvent(EventHandler::Event event, Progress* progress, const Selection& subset)
	{
		for (const auto& handler : m_handlers)
			if (handler)
				handler->compute(m_problem.currentSolution(), event, progress, subset);
	}

	Status Solver::solve(Progress* progress)
	{
		// A cancellation reaches the projector's passes, not only the checks between iterations and
		// subsets: a solver's set-up (column sums over every frame) and its passes take seconds each.
		const CBCTProjector* projector = nullptr;
		if (const Functional* term = m_problem.dataTerm(); term && term->residual() && progress)
			projector = dynamic_cast<const CBCTProjector*>(term->residual()->A());
		struct WatchCancellation
		{
			const CBCTProjector* projector;
			WatchCancellation(const CBCTProjector* p, Progress* progress)
				: projector(p)
			{
				if (projector)
					projector->setCancellation([progress] { return progress->isCancelled(); });
			}
			~WatchCancellation()
			{
				if (projector)
					projector->setCancellation({});
			}
		} watch(projector, progress);
		// Integer frames read as line integrals through their mapping, for the whole solve (the
		// handlers see the same projections as the method); the caller's set is left as it is.
		struct FloatProjections
		{
			LinearResidual* residual = nullptr;
			const SharedImageSet* original = nullptr;
			std::unique_ptr<SharedImageSet> copy;
			~FloatProjections()
			{
				if (residual && copy)
					residual->setB(original);
			}
		} floats;
		if (readsProjectionsAsFloats())
			if (Functional* term = m_problem.dataTerm(); term && term->residual() && term->residual()->b())
				if ((floats.copy = detail::floatCopyInOriginalUnits(*term->residual()->b())))
				{
					Log::log(Log::Debug, "CT.Solver", "The projections are read as float line integrals for the solve.");
					floats.residual = term->residual();
					floats.original = floats.residual->b();
					floats.residual->setB(floats.copy.get());
				}
		sendEvent({EventHandler::Start, -1, -1}, progress, Selection());
		const Status status = solveImpl(progress);
		sendEvent({EventHandler::End, -1, -1}, progress, Selection());
		return status;
	}
}
