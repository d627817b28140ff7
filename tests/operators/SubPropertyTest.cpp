// An algorithm's replaceable operator: configuration block, signals and ownership.
#include "host/core/Properties.h"
#include "operators/LinearOperatorSubProperty.h"
#include "tests/operators/OperatorFixtures.h"

using namespace Kestrion;
using namespace Kestrion::CT;
using namespace Kestrion::Test;

namespace
{
	// Counts the change signals of an operator property and follows that property through its
	// life: set, configured, replaced and emptied. The property takes ownership of each operator,
	// so the test keeps raw pointers to change and read the gain from outside. One Properties
	// object is written, edited and read back, so later steps depend on the earlier ones.
	struct Owner : Configurable, SignalReceiver
	{
		LinearOperatorSubProperty projector{"Projector", nullptr, this};
		int signals = 0;
		Owner()
		{
			projector.signalValueChanged.connect(this, [this] { ++signals; });
		}
	};

	TEST(OperatorSubProperty, SignalsAndConfigurationBlock)
	{
		auto set = TestSupport::makeSet<float>(1, 2, 1, 1, 1, [](int, int, int, int, int) { return 0.0; });
		Owner owner;
		auto first = std::make_unique<ConvolutionX>(*set, std::vector<float>{1.0f});
		// Valid only while the property holds this operator; the next setValue replaces it.
		ConvolutionX* raw = first.get();
		owner.projector.setValue(std::move(first));
		EXPECT_EQ(owner.signals, 1);
		raw->gain.setValue(4.0);
		EXPECT_EQ(owner.signals, 2) << "a parameter change of the operator is a change of the property";

		owner.projector.setAttribute("label", "Projector");
		Properties properties;
		owner.configuration(&properties);
		const Properties* block = properties.subProperties("Projector");
		ASSERT_TRUE(block);
		EXPECT_EQ(block->name(), "Projector");
		double gain = 0.0;
		EXPECT_TRUE(block->param("gain", gain));
		EXPECT_EQ(gain, 4.0);
		// The comparison covers content and order: the label set above comes first, then
		// doNotDeleteIfEmpty.
		const std::vector<PropertiesDetail::Attribute> attributes{{"label", "Projector"}, {"doNotDeleteIfEmpty", "1"}};
		EXPECT_EQ(block->attributes(), attributes);

		// Configuring from properties without the block changes nothing; with it, the operator.
		Properties none;
		owner.configure(&none);
		EXPECT_EQ(raw->gain.value(), 4.0);
		properties.subProperties("Projector", true)->setParam("gain", 0.5);
		owner.configure(&properties);
		EXPECT_EQ(raw->gain.value(), 0.5);

		// A new operator replaces the old one and is connected the same way.
		owner.signals = 0;
		// The counter was reset just before, so the expected 1 and 2 count only the replacement
		// and the new operator's gain change.
		auto second = std::make_unique<ConvolutionX>(*set, std::vector<float>{2.0f});
		ConvolutionX* raw2 = second.get();
		owner.projector.setValue(std::move(second));
		EXPECT_EQ(owner.signals, 1);
		raw2->gain.setValue(2.0);
		EXPECT_EQ(owner.signals, 2);

		owner.projector.setValue(nullptr);
		// The properties still hold the block written earlier, so a null result shows that writing
		// an empty property removes it.
		owner.configuration(&properties);
		EXPECT_EQ(properties.subProperties("Projector"), nullptr);
	}
}
