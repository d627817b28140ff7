// Registration of the machine-learning operations with the host factory and the builder's error
// handling.
#include "host/core/LogCapture.h"
#include "host/ml/OperationFactory.h"
#include "ml/ConeBeamSimulationOperation.h"
#include "ml/OperationRegistration.h"
#include "ml/SimulateCBCTOperation.h"
#include "ml/SmoothCTEdgesOperation.h"
#include "ml/XRayFixtureOperation.h"
#include "ml/XRaySamplingOperation.h"
#include "ml/XRayUndoLogConversionOperation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <typeinfo>

namespace
{
	using namespace Kestrion;

	/// Configuration that is refused, or that fails with an operation error.
	struct RefusingOperation : ML::Operation
	{
		RefusingOperation()
			: ML::Operation("RefusingOperation")
		{
		}
		bool configure(const Properties&) override { return false; }
	};
	struct FailingOperation : ML::Operation
	{
		FailingOperation()
			: ML::Operation("FailingOperation")
		{
		}
		bool configure(const Properties&) override { throwOperationError("Cannot work with these settings"); }
	};

	TEST(OperationRegistration, RegistersTheBuiltOperationsInTableOrderUnderTheirPipelineNames)
	{
		ML::Factory factory;
		Log::Capture capture(Log::Trace);
		CT::registerMachineLearningOperations(factory);
		EXPECT_EQ(factory.names(), (std::vector<std::string>{"ConeBeamSimulation", "RandomConeBeamSimulation", "XRayFixture", "XRayUndoLogConversion", "XRaySampling", "RandomXRayFixture",
		                                                   "RandomXRayUndoLogConversion", "RandomXRaySampling", "SmoothCTEdges", "SimulateCBCT", "RandomSimulateCBCT"}));
		EXPECT_TRUE(capture.entries().empty());

		const std::vector<std::pair<std::string, std::function<bool(ML::Operation*)>>> classes{
		    {"XRayFixture", [](ML::Operation* o) { return dynamic_cast<CT::XRayFixtureOperation*>(o) != nullptr; }},
		    {"XRayUndoLogConversion", [](ML::Operation* o) { return dynamic_cast<CT::XRayUndoLogConversionOperation*>(o) != nullptr; }},
		    {"RandomXRayFixture", [](ML::Operation* o) { return dynamic_cast<CT::RandomXRayFixtureOperation*>(o) != nullptr; }},
		    {"RandomXRayUndoLogConversion", [](ML::Operation* o) { return dynamic_cast<CT::RandomXRayUndoLogConversionOperation*>(o) != nullptr; }},
		    {"SmoothCTEdges", [](ML::Operation* o) { return dynamic_cast<CT::SmoothCTEdgesOperation*>(o) != nullptr; }},
		    {"ConeBeamSimulation", [](ML::Operation* o) { return dynamic_cast<CT::ConeBeamSimulationOperation*>(o) != nullptr; }},
		    {"RandomConeBeamSimulation", [](ML::Operation* o) { return dynamic_cast<CT::RandomConeBeamSimulationOperation*>(o) != nullptr; }},
		    {"XRaySampling", [](ML::Operation* o) { return dynamic_cast<CT::XRaySamplingOperation*>(o) != nullptr; }},
		    {"RandomXRaySampling", [](ML::Operation* o) { return dynamic_cast<CT::RandomXRaySamplingOperation*>(o) != nullptr; }},
		    {"SimulateCBCT", [](ML::Operation* o) { return dynamic_cast<CT::SimulateCBCTOperation*>(o) != nullptr; }},
		    {"RandomSimulateCBCT", [](ML::Operation* o) { return dynamic_cast<CT::RandomSimulateCBCTOperation*>(o) != nullptr; }},
		};
		const std::map<std::string, std::string> operationNames{{"XRayFixture", "XRayFixtureOperation"},
		                                                        {"XRayUndoLogConversion", "XRayUndoLogConversionOperation"},
		                                                        {"RandomXRayFixture", "RandomXRayFixtureOperation"},
		                                                        {"RandomXRayUndoLogConversion", "RandomXRayUndoLogConversionOperation"},
		                                                        {"SmoothCTEdges", "SmoothCTEdgesOperation"},
		                                                        {"ConeBeamSimulation", "ConeBeamSimulationOperation"},
		                                                        {"RandomConeBeamSimulation", "RandomConeBeamSimulationOperation"},
		                                                        {"XRaySampling", "XRaySamplingOperation"},
		                                                        {"RandomXRaySampling", "RandomXRaySamplingOperation"},
		                                                        {"SimulateCBCT", "SimulateCBCTOperation"},
		                                                        {"RandomSimulateCBCT", "RandomSimulateCBCTOperation"}};
		for (const auto& [name, isClass] : classes)
		{
			auto operation = factory.create(name);
			ASSERT_NE(operation, nullptr) << name;
			EXPECT_TRUE(isClass(operation.get())) << name;
			EXPECT_EQ(operation->name(), operationNames.at(name));
		}
		// Created without settings: constructor defaults, nothing logged.
		auto fixture = factory.create("XRayFixture");
		EXPECT_EQ(static_cast<CT::XRayFixtureOperation&>(*fixture).p_fixtureRadiusTex.value(), 0.5);
		EXPECT_TRUE(capture.entries().empty());
	}

	TEST(OperationRegistration, SecondRegistrationIsSkippedOrReplacesByTheSwitch)
	{
		ML::Factory factory;
		factory.registerType<CT::XRayFixtureOperation>("XRayFixture", ML::makeUniqueOperation<CT::XRayFixtureOperation>);
		Log::Capture capture(Log::Trace);
		EXPECT_FALSE(factory.registerType<CT::SmoothCTEdgesOperation>("XRayFixture", ML::makeUniqueOperation<CT::SmoothCTEdgesOperation>));
		ASSERT_EQ(capture.entries("ML.Factory").size(), 1u);
		EXPECT_EQ(capture.entries("ML.Factory", Log::Warning).at(0).message, "Skipping type registration: 'XRayFixture' is already registered");
		EXPECT_NE(dynamic_cast<CT::XRayFixtureOperation*>(factory.create("XRayFixture").get()), nullptr);

		capture.clear();
		factory.setAllowReregistration(true);
		factory.setLogRegistrations(true);
		EXPECT_TRUE(factory.registerType<CT::SmoothCTEdgesOperation>("XRayFixture", ML::makeUniqueOperation<CT::SmoothCTEdgesOperation>));
		const auto entries = capture.entries("ML.Factory");
		ASSERT_EQ(entries.size(), 2u);
		EXPECT_EQ(entries[0].level, Log::Warning);
		EXPECT_EQ(entries[0].message, "Re-registration: 'XRayFixture' is already registered");
		EXPECT_EQ(entries[1].level, Log::Info);
		EXPECT_EQ(entries[1].message, "Registering type: XRayFixture");
		EXPECT_NE(dynamic_cast<CT::SmoothCTEdgesOperation*>(factory.create("XRayFixture").get()), nullptr);
		EXPECT_EQ(factory.names().size(), 1u);
	}

	TEST(OperationRegistration, BuilderTurnsRefusalsAndOperationErrorsIntoLoggedNulls)
	{
		ML::Factory factory;
		factory.registerType<RefusingOperation>("Refusing", ML::makeUniqueOperation<RefusingOperation>);
		factory.registerType<FailingOperation>("Failing", ML::makeUniqueOperation<FailingOperation>);
		factory.registerType<CT::RandomXRayFixtureOperation>("RandomXRayFixture", ML::makeUniqueOperation<CT::RandomXRayFixtureOperation>);

		Log::Capture capture(Log::Trace);
		EXPECT_EQ(factory.create("Refusing", Properties()), nullptr);
		auto entries = capture.entries();
		ASSERT_EQ(entries.size(), 1u);
		EXPECT_EQ(entries[0].level, Log::Error);
		EXPECT_EQ(entries[0].category, typeid(RefusingOperation).name());
		EXPECT_EQ(entries[0].message, "Failed to configure operation with the given properties.");

		capture.clear();
		EXPECT_EQ(factory.create("Failing", Properties()), nullptr);
		entries = capture.entries();
		ASSERT_EQ(entries.size(), 1u);
		EXPECT_EQ(entries[0].category, typeid(FailingOperation).name());
		EXPECT_EQ(entries[0].message, "[ML.FailingOperation] Cannot work with these settings");

		// A parameter error is not the builder's to swallow: it reaches the caller; only the
		// parameter's own error line is logged.
		capture.clear();
		try
		{
			factory.create("RandomXRayFixture", Properties());
			ADD_FAILURE() << "no exception";
		}
		catch (const ML::ParamException& e)
		{
			EXPECT_STREQ(e.what(), "Missing required configure parameter 'fixture_radius_tex_range'");
		}
		entries = capture.entries();
		ASSERT_EQ(entries.size(), 1u);
		EXPECT_EQ(entries[0].category, "ML.RandomXRayFixtureOperation");

		Properties ranged;
		ranged.setParam("fixture_radius_tex_range", Eigen::Vector2d(0.2, 0.3));
		EXPECT_NE(factory.create("RandomXRayFixture", ranged), nullptr);
	}

	TEST(OperationRegistration, EmptyBuilderThrowsBadFunctionCall)
	{
		ML::Factory factory;
		factory.registerType<CT::XRayFixtureOperation>("XRayFixture", nullptr);
		EXPECT_THROW(factory.create("XRayFixture"), std::bad_function_call);
		EXPECT_EQ(factory.create("Unknown"), nullptr);
	}

	TEST(OperationBase, ErrorTextsAndDefaultAnswers)
	{
		CT::XRayFixtureOperation operation;
		const std::vector<std::pair<std::string, std::string>> cases{{"Bad input", "[ML.XRayFixtureOperation] Bad input"}, {"", "[ML.XRayFixtureOperation] "}};
		for (const auto& [text, expected] : cases)
		{
			try
			{
				operation.throwOperationError(text);
			}
			catch (const ML::OperationException& e)
			{
				EXPECT_EQ(std::string(e.what()), expected);
			}
		}
		EXPECT_FALSE(operation.doesNotModifyInput());
		EXPECT_FALSE(operation.allowChannelBatchOnGPU());
		EXPECT_FALSE(CT::RandomXRayFixtureOperation().doesNotModifyInput());
	}
}

namespace
{
	/// Text of every entry by key; null entries as "(null)".
	std::map<std::string, std::string> entryTexts(const Kestrion::Properties& p)
	{
		std::map<std::string, std::string> out;
		for (const auto& e : p.entries())
			out.emplace(e.name, e.null ? "(null)" : e.text);
		return out;
	}

	// Every setting an operation lists is one it reads, and given back alone with its default it
	// is accepted and changes nothing: the others, required ones too, keep their defaults.
	TEST(OperationRegistration, EveryListedSettingIsTakenBackAloneWithItsDefault)
	{
		ML::Factory factory;
		CT::registerMachineLearningOperations(factory);
		for (const std::string& name : factory.names())
		{
			const auto operation = factory.create(name);
			ASSERT_NE(operation, nullptr) << name;
			const Properties defaults = operation->configuration();
			const auto keys = operation->configurationKeys();
			const auto was = entryTexts(defaults);
			EXPECT_FALSE(was.empty()) << name;
			for (const auto& entry : defaults.entries())
			{
				SCOPED_TRACE(name + " " + entry.name + "=" + entry.text);
				EXPECT_NE(std::find(keys.begin(), keys.end(), entry.name), keys.end()) << "listed but not read";
				if (entry.null)
					continue;
				Properties given;
				given.setParamText(entry.name, entry.text);
				std::unique_ptr<ML::Operation> configured;
				try
				{
					configured = factory.createOnDefaults(name, given);
				}
				catch (const ML::ParamException& e)
				{
					ADD_FAILURE() << "refused: " << e.what();
					continue;
				}
				ASSERT_NE(configured, nullptr);
				EXPECT_EQ(entryTexts(configured->configuration()), was);
			}
		}
	}
}
