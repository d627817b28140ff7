// Registering algorithms in a factory, creating them through their descriptors, and running them
// as one step of another algorithm.
#include "host/core/LogCapture.h"
#include "host/core/Settings.h"
#include "host/lib/AlgorithmFactory.h"
#include "host/lib/AlgorithmUtils.h"
#include "host/lib/Progress.h"
#include "frame/sdk/Parameter.h"
#include "frame/sdk/Tensor.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace
{
	using namespace Kestrion;

	/// Runs on an empty list only; ends with the status "status"; outputs one tensor.
	class Fixed : public Algorithm
	{
	public:
		// Being static, the flag is shared by all tests in the program, so a test that sets it has
		// to clear it again, or later creations of Fixed would throw too.
		static inline bool throwOnCreate = false;

		// Answers two questions with one function: with a null out it only reports whether the
		// data fit, with a pointer it also creates the object. Ownership of the new object goes to
		// the caller through that raw pointer.
		static bool createCompatible(const DataList& data, Algorithm** out)
		{
			if (!data.empty())
				return false;
			// The throw depends on out, so a pure compatibility query still returns true while the
			// flag is set.
			if (throwOnCreate && out)
				throw std::runtime_error("no memory for the volume");
			if (out)
				*out = new Fixed();
			return true;
		}
		// The status parameter becomes the result of the run, which lets a test choose the outcome
		// through Properties.
		void compute() override { m_status = p_status; }
		OwningDataList takeOutput() override { return OwningDataList(std::make_unique<Tensor<1>>(2)); }

		// Passing this registers the parameter with the algorithm, so that a configuration can
		// reach it under the name "status".
		Parameter<int> p_status{"status", 0, this};
		Progress* usedProgress() const { return progress(); }
	};

	class Reader : public IoAlgorithm
	{
	public:
		static bool createCompatible(const DataList&, Algorithm** out)
		{
			if (out)
				*out = new Reader();
			return true;
		}
		void compute() override { m_status = Success; }
		Parameter<int> p_threads{"threads", 1, this};
	};

	TEST(AlgorithmRegistration, DescriptorsKeepOrderFullIdsAndRefuseDuplicates)
	{
		AlgorithmFactory factory("CT", true);
		factory.registerAlgorithm<Fixed>("ConeBeamGeometry", "CT;Legacy;Cone-beam Geometry");
		factory.registerAlgorithm<Reader>("Reader", "IO;CT;Reader");
		// Capturing starts after the two valid registrations, so the single entry expected below
		// can only come from the duplicate.
		Log::Capture capture(Log::Trace);
		// The name decides, not the class: Reader is refused here because "ConeBeamGeometry" is
		// taken, and the descriptor list stays at two with the first menu path unchanged.
		factory.registerAlgorithm<Reader>("ConeBeamGeometry", "CT;Other");
		ASSERT_EQ(capture.entries().size(), 1u);
		EXPECT_EQ(capture.entries("AlgorithmFactory", Log::Warning).at(0).message, "Algorithm already registered: CT.ConeBeamGeometry");

		auto descriptors = factory.algorithmDescriptors();
		ASSERT_EQ(descriptors.size(), 2u);
		EXPECT_EQ(descriptors[0]->id, "CT.ConeBeamGeometry");
		EXPECT_EQ(descriptors[0]->name, "CT;Legacy;Cone-beam Geometry");
		EXPECT_EQ(descriptors[1]->id, "CT.Reader");
		EXPECT_EQ(factory.idOfType(typeid(Fixed)), "CT.ConeBeamGeometry");
		// Both classes are registered, but only Reader derives from IoAlgorithm.
		EXPECT_EQ(factory.ioAlgorithmDescriptors().size(), 1u);
	}

	TEST(AlgorithmRegistration, CreatorRecordsFactoryInfoWithTheDisplayName)
	{
		struct RegistrationCase
		{
			std::string menuPath, displayName;
		};
		// The display name is what follows the last semicolon of the menu path; a path without a
		// semicolon is used whole.
		for (const auto& c : {RegistrationCase{"CT;Legacy;Cone-beam Geometry", "Cone-beam Geometry"}, RegistrationCase{"Plain", "Plain"}})
		{
			AlgorithmFactory factory("CT", true);
			factory.registerAlgorithm<Fixed>("Fixed", c.menuPath);
			auto algorithm = factory.algorithmDescriptor("CT.Fixed")->create({});
			ASSERT_NE(algorithm, nullptr);
			EXPECT_EQ(algorithm->factoryInfo().id, "CT.Fixed");
			EXPECT_EQ(algorithm->factoryInfo().name, c.displayName);
		}
	}

	TEST(AlgorithmRegistration, IncompatibleDataOrThrowingConstructionGivesNull)
	{
		AlgorithmFactory factory("CT", true);
		factory.registerAlgorithm<Fixed>("Fixed", "CT;Fixed");
		const auto* d = factory.algorithmDescriptor("CT.Fixed");
		Tensor<1> tensor(1);
		// The list holds a plain pointer to the local tensor, and one entry is enough for Fixed to
		// refuse it.
		DataList notEmpty{&tensor};
		EXPECT_FALSE(d->compatible(notEmpty));
		EXPECT_EQ(d->create(notEmpty), nullptr);
		EXPECT_TRUE(factory.compatibleDescriptors(notEmpty).empty());

		Log::Capture capture(Log::Trace);
		Fixed::throwOnCreate = true;
		EXPECT_EQ(d->create({}), nullptr);
		// Cleared before the assertions, because a failing ASSERT leaves the test at once and
		// would skip a later reset.
		Fixed::throwOnCreate = false;
		ASSERT_EQ(capture.entries().size(), 1u);
		// The exception does not reach the caller of create: it becomes one error entry that
		// carries the menu path and the text of what().
		EXPECT_EQ(capture.entries("", Log::Error).at(0).message, "Cannot create algorithm CT;Fixed: no memory for the volume");
	}

	TEST(AlgorithmRegistration, IoAlgorithmsTakeTheGlobalSettingsAndDefaultsApplyLast)
	{
		Properties& settings = Settings::global();
		// Written before the reader is created, since the value is expected in the new object: 7
		// replaces the default of 1 that Reader gives its threads.
		settings.subProperties("IoAlgorithm", true)->setParam("threads", 7);
		AlgorithmFactory factory("CT", true);
		Properties defaults;
		defaults.setParam("status", 5);
		factory.registerAlgorithm<Reader>("Reader", "IO;Reader");
		// The defaults passed at registration win over the initializer in the class, so status
		// starts at 5 and not at 0.
		factory.registerAlgorithm<Fixed>("Fixed", "CT;Fixed", {}, defaults);
		auto reader = factory.instantiateIoAlgorithm("CT.Reader", {});
		ASSERT_NE(reader, nullptr);
		EXPECT_EQ(static_cast<Reader*>(reader.get())->p_threads.value(), 7);
		auto fixed = factory.instantiateAlgorithm("CT.Fixed", {});
		EXPECT_EQ(static_cast<Fixed*>(fixed.get())->p_status.value(), 5);
		// The id exists, but its class is no IoAlgorithm, so this call gives null where
		// instantiateAlgorithm succeeded.
		EXPECT_EQ(factory.instantiateIoAlgorithm("CT.Fixed", {}), nullptr);
		// The global settings outlive the test; without this removal, later tests would also meet
		// the 7 threads.
		settings.deleteSubProperty(settings.subProperties("IoAlgorithm", true));
	}

	TEST(AlgorithmUtils, ExecuteAcceptsStatusZeroAndMinusOneOnly)
	{
		struct RegistrationCase
		{
			int status;
			bool output;
			std::string error;
		};
		// Fixed ends with the status it is given, so each row runs straight through: status -1
		// still yields output, while 1 yields none and an error naming the code.
		const RegistrationCase cases[] = {{0, true, ""}, {-1, true, ""}, {1, false, "Execution of algorithm failed, returned status code: 1"}, {3, false, "Execution of algorithm failed, returned status code: 3"}};
		for (const auto& c : cases)
		{
			Properties properties;
			properties.setParam("status", c.status);
			Progress progress;
			Log::Capture capture(Log::Trace);
			auto result = AlgorithmUtils::execute<Fixed>({}, properties, &progress);
			EXPECT_EQ(result.has_value(), c.output);
			if (c.output)
			{
				// Counts data objects, not elements: the list holds one tensor, which itself has
				// size 2.
				EXPECT_EQ(result->size(), 1);
				EXPECT_TRUE(capture.entries().empty());
			}
			else
				EXPECT_EQ(capture.count(c.error), 1u);
		}
	}

	TEST(AlgorithmUtils, IncompatibleInputCreatesNothing)
	{
		Tensor<1> tensor(1);
		Log::Capture capture(Log::Trace);
		EXPECT_FALSE(AlgorithmUtils::execute<Fixed>(DataList{&tensor}, Properties(), nullptr));
		EXPECT_EQ(capture.count("Called execute with incompatible input data list."), 1u);
	}

	TEST(AlgorithmUtils, ExtractFirstTakesTheFirstOfAClassAndKeepsTheRestInOrder)
	{
		OwningDataList list;
		// The raw pointers are kept only to compare identities after the list has taken ownership.
		auto* a = new Tensor<1>(1);
		auto* b = new Tensor<1>(2);
		list.add(std::unique_ptr<Data>(a));
		list.add(std::unique_ptr<Data>(b));
		// Class and kind must both match. The tensors fail on the kind, and a failed search leaves
		// the list as it was.
		EXPECT_EQ(list.extractFirst<TensorBase>(Data::Kind::ImageSet), nullptr);
		EXPECT_EQ(list.size(), 2);
		// Ownership of the first tensor moves to the caller, and the second one slides to index 0.
		auto first = list.extractFirst<Tensor<1>>(Data::Kind::Any);
		EXPECT_EQ(first.get(), a);
		ASSERT_EQ(list.size(), 1);
		EXPECT_EQ(list.get(0), b);
	}
}
