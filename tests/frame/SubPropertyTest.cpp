/*
 * Checks a parameter that holds a whole configurable object, either by value or through a
 * unique_ptr. Changes to the held object's parameters are passed on as changes of the SubProperty,
 * and on to its owner. The object's settings are written to and read from a block with the
 * SubProperty's name. Copying and moving must leave each SubProperty listening to the object it
 * holds itself.
 */
#include "frame/sdk/SubProperty.h"
#include "frame/sdk/Parameter.h"
#include "host/core/PropertiesIO.h"
#include "host/lib/MotionModel.h"

#include <gtest/gtest.h>

using namespace Kestrion;

namespace
{
	struct Inner : Configurable
	{
		Parameter<double> p_a{"a", 1.0, this};
		Parameter<int> p_b{"b", 2, this};
		Inner() = default;
		Inner(const Inner& o)
			: Configurable(o)
			, p_a(o.p_a)
			, p_b(o.p_b)
		{
		}
		// Assigns the two parameters only; the Configurable base is not assigned, so the target
		// keeps its own base state.
		Inner& operator=(const Inner& o)
		{
			p_a = o.p_a;
			p_b = o.p_b;
			return *this;
		}
	};

	// Adds one setting that Inner lacks, so a test can tell whether a block was written through
	// the derived type.
	struct DerivedInner : Inner
	{
		Parameter<std::string> p_extra{"extra", "x", this};
	};

	// Counts the change signals of p while action runs. It must disconnect before returning,
	// because the slot refers to the local counter n.
	int emissionsOf(const ParameterBase& p, const std::function<void()>& action)
	{
		int n = 0;
		auto c = p.signalValueChanged.connect([&] { ++n; });
		action();
		c->disconnect();
		return n;
	}
}

TEST(SubProperty, EmissionCounts)
{
	SubProperty<Inner> value("inner");
	SubProperty<std::unique_ptr<Inner>> pointer("held", std::make_unique<Inner>());
	Inner other;
	other.p_a.setValue(5.0);
	other.p_b.setValue(6);

	struct SubPropertyCase
	{
		const char* what;
		const ParameterBase& target;
		std::function<void()> action;
		int expected;
	};
	// The cases share their objects and run in order; the last one leaves pointer empty. Direct
	// changes signal once per parameter, but setValue signals once in total, even for an equal
	// object or two differing parameters. The held change after the setValue calls expects 1
	// because replacing the value must not leave a second connection behind.
	const SubPropertyCase cases[] = {
		{"held parameter changes", value, [&] { value->p_a.setValue(3.0); }, 1},
		{"two held changes", value, [&] { value->p_a.setValue(4.0), value->p_b.setValue(9); }, 2},
		{"setValue with an equal object", value, [&] { value.setValue(Inner(*value)); }, 1},
		{"setValue changing two parameters", value, [&] { value.setValue(other); }, 1},
		{"held change after two setValue calls", value, [&] { value->p_a.setValue(-1.0); }, 1},
		{"pointer setValue", pointer, [&] { pointer.setValue(std::make_unique<DerivedInner>()); }, 1},
		{"pointer held change", pointer, [&] { pointer->p_b.setValue(42); }, 1},
		{"pointer reset", pointer, [&] { pointer.setValue(nullptr); }, 1},
	};
	for (auto& c : cases)
		EXPECT_EQ(emissionsOf(c.target, c.action), c.expected) << c.what;
}

TEST(SubProperty, CopyConnectsToItsOwnObject)
{
	SubProperty<Inner> a("inner");
	a->p_a.setValue(7.0);
	SubProperty<Inner> b(a);
	EXPECT_EQ(b->p_a.value(), 7.0);
	// The values 1 and 2 differ from the copied 7 and from each other, so each call is a real
	// change that could signal.
	EXPECT_EQ(emissionsOf(a, [&] { b->p_a.setValue(1.0); }), 0);
	EXPECT_EQ(emissionsOf(b, [&] { b->p_a.setValue(2.0); }), 1);
}

TEST(SubProperty, PointerFormWritesAndRemovesItsBlock)
{
	SubProperty<std::unique_ptr<Inner>> held("generator", std::make_unique<DerivedInner>());
	held.setAttribute("label", "Generator");
	Properties p;
	held.configuration(&p);
	const Properties* block = p.subProperties("generator");
	ASSERT_NE(block, nullptr);
	ASSERT_EQ(block->attributes().size(), 2u);
	EXPECT_EQ(block->attributes()[0], PropertiesDetail::Attribute("label", "Generator"));
	// The pointer form adds this attribute itself, after those set by the user; the value form
	// writes none.
	EXPECT_EQ(block->attributes()[1], PropertiesDetail::Attribute("doNotDeleteIfEmpty", "1"));
	EXPECT_TRUE(block->hasParam("extra")); // the derived class's settings are written

	// Writing an empty pointer form removes the block left by the earlier write. Writing again,
	// with no block present, must not create one.
	held.setValue(nullptr);
	held.configuration(&p);
	EXPECT_EQ(p.subProperties("generator"), nullptr);
	held.configuration(&p);
	EXPECT_EQ(p.subPropertiesCount(), 0u);

	// An empty pointer form is never configured from a present block.
	Properties in;
	in.addSubProperties("generator")->setParam("a", 3.0);
	held.configure(&in);
	EXPECT_FALSE(held);
}

TEST(SubProperty, ValueFormBlockRoundTrip)
{
	SubProperty<Inner> s("inner");
	s->p_a.setValue(0.25);
	Properties p;
	s.configuration(&p);
	ASSERT_NE(p.subProperties("inner"), nullptr);
	EXPECT_TRUE(p.subProperties("inner")->attributes().empty());

	// Goes through text so that saving and parsing are covered too. The new object t starts with a
	// = 1.0, so 0.25 can only come from the block.
	auto text = PropertiesIO::saveToString(p);
	auto back = PropertiesIO::loadFromString(text);
	SubProperty<Inner> t("inner");
	t.configure(back.get());
	EXPECT_EQ(t->p_a.value(), 0.25);

	// A block without the sub-property's name leaves the object untouched.
	Properties other;
	other.addSubProperties("different")->setParam("a", 9.0);
	t.configure(&other);
	EXPECT_EQ(t->p_a.value(), 0.25);
}

TEST(SubProperty, MovedFromPointerFormNoLongerForwards)
{
	SubProperty<std::unique_ptr<Inner>> a("held", std::make_unique<Inner>());
	// Remembered before the move to show that b takes over the same object, not a copy. Changes
	// made through this pointer must then signal from b alone.
	Inner* object = a.get();
	SubProperty<std::unique_ptr<Inner>> b(std::move(a));
	EXPECT_FALSE(a);
	EXPECT_EQ(b.get(), object);
	EXPECT_EQ(emissionsOf(a, [&] { object->p_a.setValue(11.0); }), 0);
	EXPECT_EQ(emissionsOf(b, [&] { object->p_a.setValue(12.0); }), 1);
}

TEST(SubProperty, OwnerConfiguresNestedBlocks)
{
	struct Owner : Configurable
	{
		SubProperty<std::unique_ptr<Inner>> p_held{"held", std::make_unique<Inner>(), this};
	} owner;
	int changes = 0;
	owner.signalParametersChanged.connect([&] { ++changes; });
	// The change passes through two levels, from p_b to p_held to the owner, and must arrive there
	// once.
	owner.p_held->p_b.setValue(77);
	EXPECT_EQ(changes, 1);
	Properties p;
	owner.configuration(&p);
	// Starts with b = 2, so 77 must have come from the nested block.
	Owner second;
	second.configure(&p);
	EXPECT_EQ(second.p_held->p_b.value(), 77);
}

TEST(SubProperty, MotionModelDefaults)
{
	SubProperty<MotionModel> model("motionModel", 1);
	EXPECT_EQ(model->numFrames(), 1);
	Properties p;
	model.configuration(&p);
	const Properties* block = p.subProperties("motionModel");
	ASSERT_NE(block, nullptr);
	// The comparison includes the order of the names. There are seven, though the copy below has
	// six parameters, so one setting is written apart from parameters().
	EXPECT_EQ(block->paramNames(), (std::vector<std::string>{"numControlPoints", "useFirstControlPoint", "useLastControlPoint", "optimizeCPPositions", "linkLastCPWithPrevious", "blockMode", "numFrames"}));
	EXPECT_EQ(model->activeDofs(), std::vector<bool>(6, true));

	MotionModel copy(model.value());
	// A copied model must list its own parameters, with none lost or entered twice.
	EXPECT_EQ(copy.parameters().size(), 6u);
	EXPECT_EQ(emissionsOf(model, [&] { model->p_numControlPoints.setValue(5); }), 1);
}
