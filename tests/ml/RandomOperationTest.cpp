// The random wrapper: the probability gate and its draws, forwarding to the wrapped operation,
// the configuration split and merge, and the default choice of the element to randomise for.
#include "host/core/LogCapture.h"
#include "host/lib/Random.h"
#include "ml/RandomOperation.h"
#include "ml/XRayFixtureOperation.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
	using namespace Kestrion;

	/// A wrapped operation that keeps the blocks it is configured with.
	struct Spy : ML::Operation
	{
		Spy()
			: ML::Operation("SpyOperation")
		{
		}
		bool configure(const Properties& properties) override
		{
			received = properties;
			return refuse ? false : ML::Operation::configure(properties);
		}
		ML::AdvancedParameter<double> p_gain{"gain", 1.0, this, ML::Required};
		ML::AdvancedParameter<double> p_shared{"shared", 0.0, this, ML::Optional};
		Properties received;
		bool refuse = false;
	};

	/// A random spy: records the element the default choice hands to the element-level overload.
	struct RandomSpy : ML::RandomOperation<Spy>
	{
		RandomSpy()
			: ML::RandomOperation<Spy>("RandomSpyOperation", std::make_unique<Spy>(), 1.0)
		{
			setRandomizedParameters({&m_wrapped->p_gain});
		}
		void randomizeOperation(const ML::DataElement* element) override
		{
			chosen = element;
			++calls;
		}
		using ML::RandomOperation<Spy>::randomizeOperation;
		ML::AdvancedParameter<Eigen::Vector2d> p_gainRange{"gain_range", Eigen::Vector2d(1, 2), this, ML::Required};
		ML::AdvancedParameter<double> p_shared{"shared", 0.0, this, ML::Optional};
		const ML::DataElement* chosen = nullptr;
		int calls = 0;
	};

	std::unique_ptr<CT::RandomXRayFixtureOperation> randomFixture(double probability, Eigen::Vector2d range, std::uint32_t seed)
	{
		auto operation = std::make_unique<CT::RandomXRayFixtureOperation>();
		Properties settings;
		settings.setParam("probability", probability);
		settings.setParam("fixture_radius_tex_range", range);
		EXPECT_TRUE(operation->configure(settings));
		operation->seedRandomEngine(seed);
		return operation;
	}

	TEST(RandomOperation, GateRunsTheWrappedOperationWithTheConfiguredProbabilityReproducibly)
	{
		auto first = randomFixture(0.3, {0.1, 0.6}, 20261218);
		auto second = randomFixture(0.3, {0.1, 0.6}, 20261218);
		int runs = 0;
		auto counting = first->wrappedOperation().p_fixtureRadiusTex.signalValueChanged.connect([&] { ++runs; });
		ML::DataItem item;
		for (int i = 0; i < 1000; ++i)
		{
			const double before = first->wrappedOperation().p_fixtureRadiusTex.value();
			first->process(item);
			second->process(item);
			const double radius = first->wrappedOperation().p_fixtureRadiusTex.value();
			EXPECT_EQ(radius, second->wrappedOperation().p_fixtureRadiusTex.value());
			if (radius != before)
			{
				EXPECT_GE(radius, 0.1);
				EXPECT_LT(radius, 0.6);
			}
		}
		// Binomial(1000, 0.3): mean 300, standard deviation 14.5; 45 is about three of them.
		EXPECT_NEAR(runs, 300, 45);
	}

	TEST(RandomOperation, TakesExactlyOneGateDrawPerItemBeforeTheDerivedDraws)
	{
		auto operation = randomFixture(1.0, {0.2, 0.7}, 77);
		Random::Generator reference;
		reference.reseed(77);
		ML::DataItem item;
		for (int i = 0; i < 50; ++i)
		{
			operation->process(item);
			const float gate = reference.getUniformReal(0.0f, 1.0f);
			EXPECT_GE(gate, 0.0f);
			EXPECT_EQ(operation->wrappedOperation().p_fixtureRadiusTex.value(), reference.getUniformReal(0.2, 0.7));
		}
	}

	TEST(RandomOperation, ProbabilityBoundsAreNotClamped)
	{
		struct Case
		{
			double probability;
			int expectedRuns;
		};
		for (const Case c : {Case{0.0, 0}, Case{-0.5, 0}, Case{1.0, 200}, Case{1.5, 200}})
		{
			auto operation = randomFixture(c.probability, {0.2, 0.7}, 5);
			int runs = 0;
			auto counting = operation->wrappedOperation().p_fixtureRadiusTex.signalValueChanged.connect([&] { ++runs; });
			ML::DataItem item;
			for (int i = 0; i < 200; ++i)
				operation->process(item);
			EXPECT_EQ(runs, c.expectedRuns) << c.probability;
		}
	}

	TEST(RandomOperation, SkippedItemsLeaveTheWrappedOperationAloneAndRunsForwardFilterAndDevice)
	{
		auto operation = randomFixture(0.0, {0.2, 0.7}, 3);
		operation->setComputingDevice(ML::ComputingDevice::GPU);
		EXPECT_EQ(operation->wrappedOperation().computingDevice(), ML::ComputingDevice::GPU);
		operation->wrappedOperation().setComputingDevice(ML::ComputingDevice::CPU);
		operation->setElementFilter(std::set<std::string>{"shot"});
		operation->wrappedOperation().setElementFilter(std::set<std::string>{"other"});
		ML::DataItem item;
		operation->process(item);
		EXPECT_EQ(operation->wrappedOperation().computingDevice(), ML::ComputingDevice::CPU);
		EXPECT_EQ(operation->wrappedOperation().elementFilter(), (std::set<std::string>{"other"}));
		EXPECT_EQ(operation->wrappedOperation().p_fixtureRadiusTex.value(), 0.5);

		Properties always;
		always.setParam("probability", 1.0);
		always.setParam("fixture_radius_tex_range", Eigen::Vector2d(0.2, 0.7));
		operation->configure(always);
		operation->process(item);
		EXPECT_EQ(operation->wrappedOperation().computingDevice(), ML::ComputingDevice::GPU);
		EXPECT_EQ(operation->wrappedOperation().elementFilter(), (std::set<std::string>{"shot"}));
		EXPECT_NE(operation->wrappedOperation().p_fixtureRadiusTex.value(), 0.5);
		operation->setElementFilter(std::nullopt);
		operation->process(item);
		EXPECT_FALSE(operation->wrappedOperation().elementFilter().has_value());
	}

	TEST(RandomOperation, SettersAndSeedReachTheWrappedOperation)
	{
		CT::RandomXRayFixtureOperation operation;
		operation.setProcessingPolicy(ML::Operation::AllElements);
		operation.setErrorOnUnexpectedBehaviour(true);
		operation.setRecordIdentifier("record 7");
		EXPECT_EQ(operation.wrappedOperation().processingPolicy(), ML::Operation::AllElements);
		EXPECT_TRUE(operation.wrappedOperation().errorOnUnexpectedBehaviour());
		EXPECT_EQ(operation.recordIdentifier(), "record 7");
		EXPECT_EQ(operation.wrappedOperation().recordIdentifier(), "");
		operation.seedRandomEngine(11);
		Random::Generator reference(11);
		EXPECT_EQ(operation.wrappedOperation().randomGenerator().getUniformReal(), reference.getUniformReal());
		EXPECT_EQ(operation.probability().value(), 1.0);
	}

	TEST(RandomOperation, ConfigurationIsSplitBetweenWrapperAndWrappedOperation)
	{
		RandomSpy operation;
		Properties settings;
		settings.setParam("probability", 0.25);
		settings.setParam("gain_range", Eigen::Vector2d(3, 4));
		settings.setParam("gain", 9.0);
		settings.setParam("shared", 2.0);
		settings.setParam("unknown", 1.0);
		EXPECT_TRUE(operation.configure(settings));
		const Properties& wrapped = operation.wrappedOperation().received;
		EXPECT_FALSE(wrapped.hasParam("probability"));
		EXPECT_FALSE(wrapped.hasParam("gain_range"));
		EXPECT_TRUE(wrapped.hasParam("gain"));
		EXPECT_TRUE(wrapped.hasParam("unknown"));
		EXPECT_EQ(operation.wrappedOperation().p_gain.value(), 9.0);
		EXPECT_EQ(operation.wrappedOperation().p_shared.value(), 2.0);
		EXPECT_EQ(operation.p_shared.value(), 2.0);
		EXPECT_EQ(operation.probability().value(), 0.25);
		EXPECT_EQ(operation.p_gainRange.value(), Eigen::Vector2d(3, 4));

		// A refusal of the wrapped operation comes back before the wrapper's own parameters are read.
		operation.wrappedOperation().refuse = true;
		Properties again;
		again.setParam("probability", 0.75);
		again.setParam("gain_range", Eigen::Vector2d(5, 6));
		EXPECT_FALSE(operation.configure(again));
		EXPECT_EQ(operation.probability().value(), 0.25);
	}

	TEST(RandomOperation, SavedConfigurationHoldsRangesButNoDrawnValue)
	{
		auto operation = randomFixture(0.4, {0.3, 0.45}, 1);
		const Properties saved = operation->configuration();
		EXPECT_TRUE(saved.hasParam("probability"));
		EXPECT_TRUE(saved.hasParam("fixture_radius_tex_range"));
		EXPECT_FALSE(saved.hasParam("fixture_radius_tex"));
		double probability = 0;
		EXPECT_TRUE(saved.param("probability", probability));
		EXPECT_EQ(probability, 0.4);

		// Read back: the saved configuration configures a new wrapper alike.
		CT::RandomXRayFixtureOperation copy;
		EXPECT_TRUE(copy.configure(saved));
		EXPECT_EQ(copy.p_fixtureRadiusTexRange.value(), Eigen::Vector2d(0.3, 0.45));

		// The randomised wrapped parameter may be left out, the range may not.
		CT::RandomXRayFixtureOperation fresh;
		EXPECT_EQ(fresh.wrappedOperation().p_fixtureRadiusTex.required(), ML::Optional);
		Properties withoutRadius;
		withoutRadius.setParam("fixture_radius_tex_range", Eigen::Vector2d(0.2, 0.3));
		EXPECT_TRUE(fresh.configure(withoutRadius));
		Properties withoutRange;
		withoutRange.setParam("fixture_radius_tex", 0.3);
		EXPECT_THROW(fresh.configure(withoutRange), ML::ParamException);
	}

	TEST(RandomOperation, DefaultElementChoice)
	{
		using Kind = ML::DataElement::Kind;
		struct Element
		{
			const char* name;
			Kind kind;
			bool target;
		};
		struct Case
		{
			const char* what;
			std::vector<Element> elements;
			std::optional<std::set<std::string>> filter;
			const char* expected; ///< null: none found
		};
		const std::vector<Case> cases{
		    {"first non-target image", {{"label", Kind::ImageKind, true}, {"field", Kind::VectorKind, false}, {"shot", Kind::ImageKind, false}}, std::nullopt, "shot"},
		    {"non-target of another kind", {{"label", Kind::ImageKind, true}, {"field", Kind::VectorKind, false}}, std::nullopt, "field"},
		    {"only targets, no filter", {{"label", Kind::ImageKind, true}, {"points", Kind::KeypointsKind, true}}, std::nullopt, "label"},
		    {"filter skips the image", {{"shot", Kind::ImageKind, false}, {"field", Kind::VectorKind, false}}, std::set<std::string>{"field"}, "field"},
		    {"filter admits only a target", {{"shot", Kind::ImageKind, false}, {"label", Kind::ImageKind, true}}, std::set<std::string>{"label"}, "label"},
		    {"filter admits nothing present", {{"shot", Kind::ImageKind, false}}, std::set<std::string>{"other"}, nullptr},
		    {"empty filter", {{"shot", Kind::ImageKind, false}}, std::set<std::string>{}, nullptr},
		    {"empty item", {}, std::nullopt, nullptr},
		};
		for (const auto& c : cases)
		{
			SCOPED_TRACE(c.what);
			ML::DataItem item;
			for (const auto& e : c.elements)
			{
				std::shared_ptr<ML::DataElement> element;
				if (e.kind == Kind::ImageKind)
					element = std::make_shared<ML::ImageElement>(std::make_shared<SharedImageSet>());
				else if (e.kind == Kind::VectorKind)
					element = std::make_shared<ML::VectorElement>(std::make_shared<SharedImageSet>());
				else
					element = std::make_shared<ML::KeypointsElement>(std::make_shared<ML::KeypointSet>());
				element->tagAsTarget(e.target);
				item.set(e.name, element);
			}
			RandomSpy operation;
			operation.setElementFilter(c.filter);
			Log::Capture capture(Log::Trace);
			operation.randomizeOperation(static_cast<const ML::DataItem&>(item));
			EXPECT_EQ(operation.calls, 1);
			EXPECT_EQ(operation.chosen, c.expected ? item.get(c.expected).get() : nullptr);
			const auto warnings = capture.entries("ML.RandomSpyOperation", Log::Warning);
			ASSERT_EQ(warnings.size(), c.expected ? 0u : 1u);
			if (!c.expected)
			{
				EXPECT_EQ(warnings[0].message, "Could not find a relevant data to randomize the random operation.");
				operation.setErrorOnUnexpectedBehaviour(true);
				EXPECT_THROW(operation.randomizeOperation(static_cast<const ML::DataItem&>(item)), ML::OperationException);
			}
		}
	}
}

namespace
{
	using namespace Kestrion;

	struct OldNamed : ML::Operation
	{
		OldNamed()
			: ML::Operation("OldNamedOperation")
		{
		}
		ML::AdvancedParameter<double> p_gain{"gain", 1.0, this, ML::Optional, "old_gain"};
		ML::AdvancedParameter<double> p_offset{"offset", 0.0, this, ML::Optional};
	};

	struct RandomOldNamed : ML::RandomOperation<OldNamed>
	{
		RandomOldNamed()
			: ML::RandomOperation<OldNamed>("RandomOldNamedOperation", std::make_unique<OldNamed>(), 1.0)
		{
			setRandomizedParameters({&m_wrapped->p_gain});
		}
		ML::AdvancedParameter<Eigen::Vector2d> p_gainRange{"gain_range", Eigen::Vector2d(1, 2), this, ML::Optional, "gainRange"};
	};

	// The keys a configuration may hold: every parameter's names, old ones included; a random
	// wrapper's own and its wrapped operation's, but not those of the drawn parameters.
	TEST(RandomOperation, ConfigurationKeysLeaveOutTheDrawnParameters)
	{
		EXPECT_EQ(OldNamed().configurationKeys(), (std::vector<std::string>{"gain", "old_gain", "offset"}));
		EXPECT_EQ(RandomOldNamed().configurationKeys(), (std::vector<std::string>{"probability", "gain_range", "gainRange", "offset"}));
	}
}
