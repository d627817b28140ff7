// The host's machine-learning operation factory: creation from optional settings, unique names.
#include "frame/sdk/Parameter.h"
#include "host/core/LogCapture.h"
#include "host/ml/OperationFactory.h"

#include <gtest/gtest.h>

namespace
{
	using namespace Kestrion;

	struct Blur : ML::Operation
	{
		// Given this, the parameter attaches itself to the operation under its name, which is how
		// the setting "sigma" reaches it; without a setting it stays at 1.0.
		Parameter<double> p_sigma{"sigma", 1.0, this};
	};

	TEST(OperationFactory, BuildsConfiguredOperationsAndRefusesSecondRegistrations)
	{
		ML::OperationFactory factory;
		EXPECT_TRUE(factory.registerType<Blur>("Blur", ML::makeUniqueOperation<Blur>));
		Log::Capture capture(Log::Trace);
		EXPECT_FALSE(factory.registerType<Blur>("Blur", ML::makeUniqueOperation<Blur>));
		EXPECT_EQ(capture.entries("ML.Factory", Log::Warning).size(), 1u);

		Properties settings;
		settings.setParam("sigma", 2.5);
		auto configured = factory.create("Blur", settings);
		ASSERT_NE(configured, nullptr);
		EXPECT_EQ(static_cast<Blur*>(configured.get())->p_sigma.value(), 2.5);
		// The created operation is a temporary that lives until the end of the statement, long
		// enough for its value to be read.
		EXPECT_EQ(static_cast<Blur*>(factory.create("Blur").get())->p_sigma.value(), 1.0);
		EXPECT_EQ(factory.create("Sharpen"), nullptr);
		EXPECT_EQ(factory.names(), std::vector<std::string>{"Blur"});
	}
}
