// The DICOM registry: loaders and containers chosen by storage class, and the UID validator.
#include "host/dicom/IOD_Registry.h"
#include "host/lib/SharedImageSet.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <gtest/gtest.h>

namespace
{
	using namespace Kestrion;

	// Keeps the UID it was built with, so the test can see that the registry passed the storage
	// class on to the loader.
	struct XaLoader : Dicom::IOD
	{
		XaLoader(DcmDataset& dataset, const std::string& uid)
			: IOD(dataset, uid)
			, uid(uid)
		{
		}
		std::string uid;
	};

	TEST(IODRegistry, LoadersAndContainersFollowTheStorageClass)
	{
		const std::string xa = "1.2.840.10008.5.1.4.1.1.12.1";
		// Registrations made while this scope lives belong to the named owner, which lets
		// dropOwner below remove them together.
		PluginRegistrations::OwnerScope owner("Test.Dicom");
		Dicom::IOD_Registry::registerLoaderIOD<XaLoader>(xa);
		// This factory always declines by returning null. createContainer must not take that as
		// the final answer, but go on to the factory that knows the class.
		Dicom::IOD_Registry::registerContainerFactory([](DcmDataset&, const std::string&) -> SharedImageSet* { return nullptr; });
		Dicom::IOD_Registry::registerContainerFactory([xa](DcmDataset&, const std::string& uid) { return uid == xa ? new SharedImageSet() : nullptr; });

		DcmDataset dataset;
		auto loader = Dicom::IOD_Registry::createLoader(dataset, xa);
		ASSERT_NE(loader, nullptr);
		EXPECT_EQ(static_cast<XaLoader*>(loader.get())->uid, xa);
		EXPECT_EQ(Dicom::IOD_Registry::createLoader(dataset, "1.2.840.10008.5.1.4.1.1.2"), nullptr);
		EXPECT_NE(Dicom::IOD_Registry::createContainer(dataset, xa), nullptr);
		EXPECT_EQ(Dicom::IOD_Registry::createContainer(dataset, "1.2.3"), nullptr);

		PluginRegistrations::dropOwner("Test.Dicom");
		EXPECT_EQ(Dicom::IOD_Registry::createLoader(dataset, xa), nullptr);
		// The count covers the whole registry, so this holds only while no other owner in the same
		// process has container factories registered.
		EXPECT_EQ(Dicom::IOD_Registry::containerFactoryCount(), 0u);
	}

	TEST(IODRegistry, DefaultValidators)
	{
		using namespace Dicom::DefaultValidators;
		EXPECT_TRUE(validatorStringNotEmpty("x"));
		EXPECT_FALSE(validatorStringNotEmpty(""));
		EXPECT_TRUE(validatorStringIsUID("1.2.840.10008"));
		// One component that is not a number is enough to refuse the UID.
		EXPECT_FALSE(validatorStringIsUID("1.2.a"));
		EXPECT_FALSE(validatorStringIsUID(""));
	}
}
