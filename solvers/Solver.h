#pragma once
// The base of every reconstruction method. A solver is made for one optimisation problem and
// computes its solution into the problem's current-solution set. It works on a view of the
// problem (its own copy of the term list, so that handlers can switch terms off without touching
// the caller's problem) and owns an ordered list of event handlers.
//
// solve sends the start event, runs the method and sends the end event whatever the method
// returned, so the end-of-solve handlers (crop, positivity) act on every path. The constructor
// installs the standard handlers; derived constructors append their own after them.
//
// Settings: the solver's parameters at the top level of its configuration, the settings of all
// enabled handlers together in one block "EventHandler".
#include "frame/sdk/Parameter.h"
#include "operators/Status.h"
#include "solvers/EventHandler.h"
#include "solvers/OptimizationProblem.h"

#include <memory>
#include <vector>

namespace Kestrion
{
	class Progress;
	class SignalConnection;
}

namespace Kestrion::CT
{
	class Solver : public Configurable
	{
	public:
		/// The problem must outlive the solver.
		explicit Solver(OptimizationProblem& problem);
		~Solver() override = 0;
		Solver(const Solver&) = delete;
		Solver& operator=(const Solver&) = delete;

		/// Reads the solver's parameters first, so that a handler they enable reads its settings
		/// from the "EventHandler" block in the same call; disabled handlers read nothing.
		void configure(const Properties* properties) override;
		/// Writes the parameters and one new "EventHandler" block with the enabled handlers' settings.
		void configuration(Properties* properties) const override;

		/// Start event, method, end event; the method's status. The progress may be null.
		Status solve(Progress* progress = nullptr);

		/// The voxel value the initialisation handler fills the solution with before the method.
		virtual float defaultInitValue() const = 0;

		/// The solver's view of its problem: current solution, data term, term list.
		OptimizationProblem& problem() { return m_problem; }
		const OptimizationProblem& problem() const { return m_problem; }

		/// The handlers in the order they receive events.
		const std::vector<std::unique_ptr<EventHandler>>& eventHandlers() const { return m_handlers; }

		/// Sends one event to every handler in list order, with the view's current solution.
		void sendEvent(EventHandler::Event event, Progress* progress, const Selection& subset);

		/// Crops the solution to the field of view at the end of a solve.
		Parameter<bool> p_cropFan{"cropFan", false, this};
		/// Clears negative voxels at the end of a solve.
		Parameter<bool> p_forcePositivity{"forcePositivity", false, this};

	protected:
		/// Runs the method.
		virtual Status solveImpl(Progress* progress) = 0;
		/// Whether the method reads the measured projections through the expression engine as
		/// floats, so that frames of integer log values (a raw folder's, the preprocessing's) are
		/// handed to it as a float copy of their line integrals for the solve. Methods that read
		/// every pixel type themselves (the filtered backprojection) keep the frames as they are.
		virtual bool readsProjectionsAsFloats() const { return false; }

		/// Appends a handler to the end of the list and returns it.
		EventHandler& addEventHandler(std::unique_ptr<EventHandler> handler);
		/// Keeps the handler's enabled flag equal to the parameter, now and on every change.
		void linkEnabled(Parameter<bool>& parameter, EventHandler& handler);

	private:
		void installStandardEventHandlers(OptimizationProblem& problem);

		OptimizationProblem m_problem;
		std::vector<std::unique_ptr<EventHandler>> m_handlers;
		std::vector<std::shared_ptr<SignalConnection>> m_links;
	};
}
