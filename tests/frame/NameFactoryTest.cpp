// The name-factory mechanism, with products made only for the test.
#include "frame/Factory.h"
#include "host/core/LogCapture.h"

#include <gtest/gtest.h>

namespace
{
	using namespace Kestrion;

	// The kind exists so that a compatibility function has something to decide on.
	struct Problem
	{
		int kind = 0;
	};
	struct Operator
	{
	};

	struct Solver
	{
		virtual ~Solver() = default;
		// Tells which creator built the object, which is how the duplicate test recognises the
		// first one.
		std::string madeBy;
	};
	struct NamedSolver : Solver
	{
		explicit NamedSolver(std::string name) { madeBy = std::move(name); }
	};

	using SolverFactory = CT::Factory<Solver, Problem&>;

	// The name is captured by value because the creator is kept by the factory and outlives this
	// call. Without a compatibility function the name suits every problem.
	void registerSolver(SolverFactory& factory, const std::string& name, SolverFactory::CompatibleFunc<NamedSolver> compatible = {})
	{
		factory.registerType<NamedSolver>(name, [name](Problem&) { return std::make_unique<NamedSolver>(name); }, std::move(compatible));
	}

	struct OrderCase
	{
		std::vector<std::string> registered;
		std::vector<std::string> listed;
	};

	// Choice lists and "first compatible" follow this order, so it is part of the behaviour.
	TEST(NameFactory, NameListsComeBackInTheFixedOrder)
	{
		// The listed order is in general neither the order of registration nor the alphabet: in
		// the second row FDK is registered first and listed last, while CG stands third.
		const OrderCase cases[] = {
			{{"LeastSquaresProblem", "StatisticallyWeightedLeastSquaresProblem", "LeastSquaresIsotropicTV"}, {"LeastSquaresIsotropicTV", "StatisticallyWeightedLeastSquaresProblem", "LeastSquaresProblem"}},
			{{"FDK", "MLEM", "SART", "SQS", "CG", "GeneralizedBackprojection"}, {"GeneralizedBackprojection", "SART", "CG", "SQS", "MLEM", "FDK"}},
			{{"SnapshotGenerator", "RelativeGlobalTransformationGenerator", "RelativePerFrameTransformationGenerator", "ParametricGeometryGenerator", "MotionModelGenerator"},
				{"MotionModelGenerator", "ParametricGeometryGenerator", "RelativeGlobalTransformationGenerator", "RelativePerFrameTransformationGenerator", "SnapshotGenerator"}},
			{{"GlCBCTProjector"}, {"GlCBCTProjector"}},
		};
		for (const auto& c : cases)
		{
			// A new factory for each row keeps the names of one row out of the next.
			SolverFactory factory;
			for (const auto& name : c.registered)
				registerSolver(factory, name);
			EXPECT_EQ(factory.availableTypes(), c.listed);
			Problem problem;
			// No name has a compatibility function here, so filtering must return the complete
			// list in the same order.
			EXPECT_EQ(factory.compatibleTypes(problem), c.listed);
		}
	}

	TEST(NameFactory, CompatibleTypesSkipIncompatibleNamesInOrder)
	{
		SolverFactory factory;
		auto onlyKind1 = [](const Problem& p) { return p.kind == 1; };
		// Only SART and FDK depend on the kind. With kind 0 both drop out and the other four keep
		// their relative order; with kind 1 SART is accepted.
		for (const std::string name : {"FDK", "MLEM", "SART", "SQS", "CG", "GeneralizedBackprojection"})
			registerSolver(factory, name, name == "SART" || name == "FDK" ? SolverFactory::CompatibleFunc<NamedSolver>(onlyKind1) : nullptr);
		Problem problem;
		EXPECT_EQ(factory.compatibleTypes(problem), (std::vector<std::string>{"GeneralizedBackprojection", "CG", "SQS", "MLEM"}));
		EXPECT_TRUE(factory.isCompatible("CG", problem));
		EXPECT_FALSE(factory.isCompatible("SART", problem));
		problem.kind = 1;
		EXPECT_TRUE(factory.isCompatible("SART", problem));
	}

	TEST(NameFactory, SecondRegistrationKeepsTheFirstAndWarns)
	{
		SolverFactory factory;
		// Registered before capturing starts, so the one warning belongs to the second attempt.
		factory.registerType<NamedSolver>("FDK", [](Problem&) { return std::make_unique<NamedSolver>("first"); });
		Log::Capture capture(Log::Trace);
		factory.registerType<NamedSolver>("FDK", [](Problem&) { return std::make_unique<NamedSolver>("second"); });
		auto warnings = capture.entries("CT.Factory", Log::Warning);
		ASSERT_EQ(warnings.size(), 1u);
		EXPECT_EQ(warnings[0].message, "Skipping type registration: 'FDK' is already registered");
		Problem problem;
		EXPECT_EQ(factory.create("FDK", problem)->madeBy, "first");
		EXPECT_EQ(factory.availableTypes().size(), 1u);
	}

	TEST(NameFactory, UnknownNameGivesNullFalseAndAnError)
	{
		SolverFactory factory;
		registerSolver(factory, "CG");
		Problem problem;
		Log::Capture capture(Log::Trace);
		EXPECT_EQ(factory.create("Nope", problem), nullptr);
		// Both create and isCompatible log an error for an unknown name, while hasType stays
		// silent, which gives the two entries counted below.
		EXPECT_FALSE(factory.isCompatible("Nope", problem));
		EXPECT_FALSE(factory.hasType("Nope"));
		EXPECT_TRUE(factory.hasType("CG"));
		auto errors = capture.entries("CT.Factory", Log::Error);
		ASSERT_EQ(errors.size(), 2u);
		EXPECT_EQ(errors[0].message, "Nope is not a registered type.");
		EXPECT_EQ(capture.entries().size(), 2u);
	}

	// A problem takes over the operator; when the name is unknown the caller keeps it.
	TEST(NameFactory, MovedArgumentIsConsumedOnlyByARegisteredName)
	{
		struct OwningProblem
		{
			std::unique_ptr<Operator> op;
		};
		// The first argument is passed by reference, the second is handed over; the creator
		// receives it as an rvalue and decides itself when to take it.
		CT::Factory<OwningProblem, int&, std::unique_ptr<Operator>> factory;
		factory.registerType<OwningProblem>("LeastSquaresProblem", [](int&, std::unique_ptr<Operator>&& op) {
			auto p = std::make_unique<OwningProblem>();
			p->op = std::move(op);
			return p;
		});
		int volume = 0;
		auto op = std::make_unique<Operator>();
		EXPECT_EQ(factory.create("Unknown", volume, std::move(op)), nullptr);
		// Reading op after std::move is intended: the move is only a cast, and since no creator
		// ran, nothing has taken the pointer.
		EXPECT_NE(op, nullptr);
		auto problem = factory.create("LeastSquaresProblem", volume, std::move(op));
		ASSERT_NE(problem, nullptr);
		EXPECT_NE(problem->op, nullptr);
		// A unique_ptr that has been moved from is guaranteed to be null, so this proves that the
		// creator took the operator.
		EXPECT_EQ(op, nullptr);
	}

	TEST(NameFactory, SingletonIsOneObjectPerType)
	{
		// Comparing addresses is what matters, since two separate factories would each lose the
		// registrations made in the other.
		auto& a = CT::Singleton<SolverFactory>::instance();
		auto& b = CT::Singleton<SolverFactory>::instance();
		EXPECT_EQ(&a, &b);
	}
}
