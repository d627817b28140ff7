/*
 * Checks how a DataComponentList adds, merges, finds, replaces and hands out its components, and
 * how single components clone, assign and compare. The component classes at the top each bring out
 * one distinction, such as exact dynamic type, id, refusal of assignment or knowledge of the
 * parent. The table listCases pairs a sentence with a function; the parameterized test gives each
 * function a fresh Fixture, which owns the list and counts its change signals. Plain tests at the
 * end cover cloning between types and the transfer of components from one list to another.
 */
#include "frame/sdk/DataComponentList.h"
#include "frame/sdk/Parameter.h"
#include "host/core/LogCapture.h"
#include "host/lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace Kestrion;

namespace
{
	class Value : public DataComponent<Value>
	{
	public:
		// The value is set after the parameter was built, so its default stays 0 whatever v is.
		explicit Value(int v = 0) { p_value.setValue(v); }
		std::string id() const override { return "Value"; }
		bool operator==(const Value& o) const { return p_value.value() == o.p_value.value(); }
		Parameter<int> p_value{"value", 0, this};
	};

	/// Derived from a present type: a distinct dynamic type.
	class DerivedValue : public Value
	{
	public:
		using Value::Value;
		std::string id() const override { return "DerivedValue"; }
		// Needed because the inherited clone would build a Value; a subclass that leaves this out
		// is refused, as CarelessValue shows below.
		std::unique_ptr<DataComponentBase> clone() const override { return std::make_unique<DerivedValue>(*this); }
	};

	/// The one class for components defined in Python, told apart by id.
	class PyDataComponent : public DataComponent<PyDataComponent>
	{
	public:
		PyDataComponent(std::string id = {}, int payload = 0)
			: m_id(std::move(id))
			, payload(payload)
		{
		}
		std::string id() const override { return m_id; }
		// Compares id and payload, whereas the list merges on type and id alone; that is how a new
		// payload can replace an old one.
		bool operator==(const PyDataComponent& o) const { return m_id == o.m_id && payload == o.payload; }
		std::string m_id;
		int payload;
	};

	// Declares neither an id nor a comparison, so the list can only recognise it by its type.
	class Scratch : public TemporaryDataComponent
	{
	public:
		explicit Scratch(int v = 0)
			: v(v)
		{
		}
		std::unique_ptr<DataComponentBase> clone() const override { return std::make_unique<Scratch>(*this); }
		int v;
	};

	/// Records, when it learns its parent, how many change signals the list had emitted by then.
	class WithParent : public DataComponent<WithParent>, public DataComponentWithParentInterface
	{
	public:
		std::string id() const override { return "WithParent"; }
		bool operator==(const WithParent&) const { return true; }
		// Reads through signalCounter, so a test has to set that pointer before it adds the
		// component.
		void setParentData(const Data* data) override
		{
			parent = data;
			signalsBefore = *signalCounter;
		}
		const Data* parent = nullptr;
		// Stays at -1 if the parent was never announced, which tells that case from a call before
		// the first signal.
		int signalsBefore = -1;
		int* signalCounter = nullptr;
	};

	/// State of a list under test: its owner, the list and the change signals seen.
	struct Fixture
	{
		// Must stay declared before list, which is a reference into it and is initialized in
		// declaration order.
		SharedImageSet owner;
		DataComponentList& list = owner.components();
		int signals = 0;
		Fixture()
		{
			// The slot keeps the address of this object, so a Fixture must not be copied or moved;
			// the cases receive it by reference.
			list.signalChanged.connect([this] { ++signals; });
		}
		std::vector<std::string> ids() const
		{
			std::vector<std::string> out;
			for (auto& c : list)
				out.push_back(c->id());
			return out;
		}
	};

	struct ListCase
	{
		const char* name;
		std::function<void(Fixture&)> run;
	};

	// The cases share no state and may stand in any order. Each sentence also becomes part of the
	// test's name.
	const ListCase listCases[] = {
		{"adding a present type assigns into the present one without a signal",
			[](Fixture& f) {
				Value* first = f.list.add(std::make_unique<Value>(1));
				f.list.add(std::make_unique<PyDataComponent>("py", 0));
				ASSERT_EQ(f.signals, 2);
				// The value 2 is assigned into the component already present and the new object is
				// not kept. The returned pointer is therefore the old one, and the signal count
				// remains at the 2 from the first two additions.
				Value* again = f.list.add(std::make_unique<Value>(2));
				EXPECT_EQ(again, first);
				EXPECT_EQ(first->p_value.value(), 2);
				EXPECT_EQ(f.signals, 2);
				EXPECT_EQ(f.ids(), (std::vector<std::string>{"Value", "py"}));
			}},
		{"a type derived from a present type is appended as a new entry",
			[](Fixture& f) {
				Value* base = f.list.add(std::make_unique<Value>(1));
				// The template argument makes the static type Value while the object is a
				// DerivedValue, so the case shows that the list looks at the dynamic type.
				Value* derived = f.list.add<Value>(std::make_unique<DerivedValue>(2));
				EXPECT_NE(derived, base);
				EXPECT_EQ(base->p_value.value(), 1);
				EXPECT_EQ(f.signals, 2);
				EXPECT_EQ(f.ids(), (std::vector<std::string>{"Value", "DerivedValue"}));
			}},
		{"get ignores derived types",
			[](Fixture& f) {
				DerivedValue* derived = f.list.add(std::make_unique<DerivedValue>(5));
				// Asking for the base finds nothing even though a derived object is present.
				EXPECT_EQ(f.list.get<Value>(), nullptr);
				EXPECT_EQ(f.list.get<DerivedValue>(), derived);
				Value* base = f.list.add(std::make_unique<Value>(6));
				EXPECT_EQ(f.list.get<Value>(), base);
			}},
		{"Python components are told apart by id",
			[](Fixture& f) {
				auto* a = f.list.add(std::make_unique<PyDataComponent>("a", 1));
				auto* b = f.list.add(std::make_unique<PyDataComponent>("b", 2));
				EXPECT_NE(a, b);
				EXPECT_EQ(f.signals, 2);
				// Type and id both match the first entry, so its payload goes from 1 to 3, while
				// "b" keeps 2 and no signal follows.
				auto* a2 = f.list.add(std::make_unique<PyDataComponent>("a", 3));
				EXPECT_EQ(a2, a);
				EXPECT_EQ(a->payload, 3);
				EXPECT_EQ(b->payload, 2);
				EXPECT_EQ(f.list.size(), 2u);
				EXPECT_EQ(f.signals, 2);
			}},
		{"getOrCreate twice gives the same component and one signal",
			[](Fixture& f) {
				Value& first = f.list.getOrCreate<Value>(4);
				// The component exists, so the argument 9 is ignored and the value stays 4.
				Value& second = f.list.getOrCreate<Value>(9);
				EXPECT_EQ(&first, &second);
				EXPECT_EQ(first.p_value.value(), 4);
				EXPECT_EQ(f.signals, 1);
				EXPECT_EQ(f.list.size(), 1u);
			}},
		{"the parent is set before the change signal",
			[](Fixture& f) {
				auto component = std::make_unique<WithParent>();
				// Has to happen before the move, after which the local pointer is null.
				component->signalCounter = &f.signals;
				WithParent* added = f.list.add(std::move(component));
				EXPECT_EQ(added->parent, &f.owner);
				EXPECT_EQ(added->signalsBefore, 0);
				EXPECT_EQ(f.signals, 1);
			}},
		{"adding null returns null and changes nothing",
			[](Fixture& f) {
				f.list.add(std::make_unique<Value>(1));
				EXPECT_EQ(f.list.add(std::unique_ptr<Value>()), nullptr);
				EXPECT_EQ(f.list.size(), 1u);
				EXPECT_EQ(f.signals, 1);
			}},
		{"a temporary component refuses assignment; replace updates it",
			[](Fixture& f) {
				Scratch* first = f.list.add(std::make_unique<Scratch>(1));
				// Scratch counts as present, so nothing is appended, but it does not take over the
				// value: v stays 1.
				EXPECT_EQ(f.list.add(std::make_unique<Scratch>(2)), first);
				EXPECT_EQ(first->v, 1);
				EXPECT_EQ(first->id(), "");
				// From here on only the returned pointer is used, because replace may end the life
				// of the object behind first.
				Scratch* replaced = f.list.replace(std::make_unique<Scratch>(3));
				EXPECT_EQ(f.list.get<Scratch>(), replaced);
				EXPECT_EQ(replaced->v, 3);
				EXPECT_EQ(f.list.size(), 1u);
			}},
	};

	class DataComponentListCases : public testing::TestWithParam<ListCase>
	{
	};

	TEST_P(DataComponentListCases, Behaves)
	{
		Fixture f;
		GetParam().run(f);
	}
	// Test names may contain only letters, digits and underscores, so every other character
	// becomes an underscore, as in "get_ignores_derived_types". Two sentences that differ in
	// punctuation alone would collide. The cast is there because isalnum is undefined for negative
	// char values.
	INSTANTIATE_TEST_SUITE_P(Rules, DataComponentListCases, testing::ValuesIn(listCases), [](const testing::TestParamInfo<ListCase>& info) {
		std::string name;
		for (char c : std::string(info.param.name))
			name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
		return name;
	});

	/// Derived from a concrete component without its own clone.
	class CarelessValue : public Value
	{
	public:
		std::string id() const override { return "CarelessValue"; }
	};

	TEST(DataComponent, CloneAssignAndEqualsRequireTheSameDynamicType)
	{
		{
			// Cloning through the base's clone would slice the copy to another type: refused.
			Log::Capture capture;
			EXPECT_EQ(CarelessValue().clone(), nullptr);
			EXPECT_EQ(capture.count("Cannot clone data component 'CarelessValue': its class does not override clone."), 1u);
		}
		Value a(1);
		DerivedValue d(1);
		// Both hold the value 1, so only the difference in type can make them unequal.
		EXPECT_FALSE(a.equals(d));
		EXPECT_FALSE(a.assign(d));
		auto copy = a.clone();
		EXPECT_TRUE(copy->equals(a));
		EXPECT_EQ(dynamic_cast<Value&>(*copy).p_value.value(), 1);
		// The copy's parameter belongs to the copy.
		EXPECT_EQ(copy->parameter("value"), &dynamic_cast<Value&>(*copy).p_value);
		Value b(7);
		EXPECT_TRUE(a.assign(b));
		EXPECT_TRUE(a.equals(b));
	}

	TEST(DataComponentList, RemoveTakeAndCloneAcrossLists)
	{
		SharedImageSet owner;
		DataComponentList& list = owner.components();
		int signals = 0;
		list.signalChanged.connect([&] { ++signals; });
		Value* v = list.add(std::make_unique<Value>(3));
		list.add(std::make_unique<PyDataComponent>("p", 1));
		EXPECT_EQ(list.get("p"), list.at(1));
		// Ownership passes to the caller, so v still points to a living object when remove is
		// asked for it and answers false.
		std::unique_ptr<DataComponentBase> taken = list.take(v);
		EXPECT_EQ(taken.get(), v);
		EXPECT_FALSE(list.remove(v));
		EXPECT_EQ(list.size(), 1u);

		SharedImageSet other;
		other.components().add(std::make_unique<PyDataComponent>("p", 5));
		// The clone meets a component of the same type and id, so it is merged: the size stays 1
		// and the payload changes from 5 to 1.
		other.components().addClonesOf(list);
		EXPECT_EQ(other.components().size(), 1u);
		EXPECT_EQ(static_cast<PyDataComponent*>(other.components().get("p"))->payload, 1);
		list.clear();
		EXPECT_TRUE(list.empty());
		// Two additions, one take and one clear make four; the refused remove and the reading by
		// addClonesOf add nothing.
		EXPECT_EQ(signals, 4);
	}
}
