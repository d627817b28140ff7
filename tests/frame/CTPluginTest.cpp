// The CT plug-in object: entry points, descriptor, dependencies and what init leaves with the host.
#include "data/GeometryGenerator.h"
#include "frame/CTFactories.h"
#include "frame/CTPlugin.h"
#include "host/core/PluginRegistrations.h"
#include "host/core/Resource.h"
#include "host/dicom/IOD_Registry.h"
#include "host/lib/DataComponentFactory.h"
#include "host/lib/FactoryRegistry.h"
#include "host/lib/KestrionFile.h"
#include "host/lib/LinkPose.h"
#include "host/lib/SharedImageSet.h"
#include "io/DicomMultiFrameConeBeamIOD.h"
#include "io/DicomSingleFrameConeBeamIOD.h"
#include "operators/LinearOperator.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

// C linkage keeps these names unmangled, so they can be looked up by their plain spelling; the
// declarations must match the definitions, as the linker does not compare the types.
extern "C"
{
	// The caller owns the returned object; the tests below put it into a unique_ptr at once.
	Kestrion::PluginBase* kestrionCreatePlugin();
	const char* kestrionPluginId();
	extern const char* const kestrionPluginDescriptor;
}

namespace
{
	using namespace Kestrion;

	bool resourceListHas(const std::string& name)
	{
		auto names = Resource::repositoryNames();
		return std::find(names.begin(), names.end(), name) != names.end();
	}

	// Counts instead of merely finding, so that a factory registered twice under one name would
	// show up as 2.
	size_t factoriesNamed(const std::string& name)
	{
		const auto& items = FactoryRegistry::algorithmFactories().items();
		return std::count_if(items.begin(), items.end(), [&](auto& item) { return item.value->name() == name; });
	}

	TEST(CTPlugin, EntryPointsDescribeThePluginWithoutCreatingIt)
	{
		EXPECT_STREQ(kestrionPluginId(), "Kestrion.CT");
		EXPECT_STREQ(CT::CTPlugin::id(), "Kestrion.CT");
		// The descriptor is compared as a whole, so a change of the host version or of the build
		// flags in it has to be repeated here.
		EXPECT_STREQ(kestrionPluginDescriptor, "__KESTRION_PLUGIN_V2_MAGIC_STRING__|hostversion=4.4.6|buildflags=GLIBCXX_DEBUG:_GLIBCXX_DEBUG|pluginversion=");
		EXPECT_TRUE(std::string(kestrionPluginDescriptor).ends_with("pluginversion="));
		// The id is already listed although this test never calls kestrionCreatePlugin.
		auto ids = PluginAutoRegistrationGuard::loadedIds();
		EXPECT_NE(std::find(ids.begin(), ids.end(), "Kestrion.CT"), ids.end());
	}

	TEST(CTPlugin, DescribesItselfAndItsDependencies)
	{
		std::unique_ptr<PluginBase> plugin(kestrionCreatePlugin());
		EXPECT_EQ(plugin->description(), "Plugin for Computed Tomography and interventional X-Ray");
		EXPECT_FALSE(plugin->author().empty());
		// Vectors compare element by element, so the order of the dependencies is fixed as well as
		// their names.
		EXPECT_EQ(plugin->dependencies(), (std::vector<std::string>{"Kestrion.Reg", "Kestrion.Seg", "Kestrion.Dicom", "Kestrion.ML"}));
	}

	TEST(CTPlugin, DeletingWithoutInitTouchesNoRegistry)
	{
		// Read before the plug-in is made, so that construction and destruction both lie between
		// the two readings.
		unsigned long before = PluginRegistrations::changeCount();
		std::unique_ptr<PluginBase> plugin(kestrionCreatePlugin());
		// The repository exists only after init, so the destructor has to cope with a null one.
		EXPECT_EQ(static_cast<CT::CTPlugin*>(plugin.get())->repository(), nullptr);
		plugin.reset();
		EXPECT_EQ(PluginRegistrations::changeCount(), before);
		EXPECT_FALSE(resourceListHas("KestrionCT"));
	}

	// Registrations made under the plug-in's name disappear when the host retires it, so nothing
	// of the library stays reachable once it could be closed.
	TEST(CTPlugin, InitRegistersAndRetiringRemovesEverything)
	{
		{
			// Registrations made while this scope is alive are filed under the given name. It must
			// therefore enclose init, and the name must equal the one handed to dropOwner later.
			PluginRegistrations::OwnerScope owner("Kestrion.CT");
			std::unique_ptr<PluginBase> plugin(kestrionCreatePlugin());
			EXPECT_EQ(plugin->init(), 0);
			EXPECT_TRUE(resourceListHas("KestrionCT"));
			EXPECT_EQ(factoriesNamed("CT"), 1u);
			EXPECT_TRUE(Resource::repository("KestrionCT"));

			// A second init replaces the repository; the host still lists exactly one.
			EXPECT_EQ(plugin->init(), 0);
			auto names = Resource::repositoryNames();
			EXPECT_EQ(std::count(names.begin(), names.end(), "KestrionCT"), 1);

			// Deleting the plug-in is enough to remove its resource repository; this is checked
			// before dropOwner has run.
			plugin.reset();
			EXPECT_FALSE(resourceListHas("KestrionCT"));
		}
		// Runs after the plug-in is gone and the owner scope has closed, and clears what is still
		// filed under the name, such as the algorithm factory.
		PluginRegistrations::dropOwner("Kestrion.CT");
		EXPECT_EQ(factoriesNamed("CT"), 0u);
	}

	// The factory "CT" lists its algorithms in the order of the plug-in's registration table, which
	// is not the menu order; algorithms outside the table may stand between them.
	TEST(CTPlugin, AlgorithmsAreRegisteredInTheOrderOfTheTable)
	{
		// Only the relative order counts: an entry that is not registered leaves a gap and does no
		// harm, but two swapped entries fail the test.
		const std::vector<std::string> table = {"CT.ConeBeamGeometry", "CT.ConeBeamReconLoaderExtra", "CT.ConeBeamGeometryAlgorithm", "CT.ConeBeamCalibration",
			"CT.ProjectionPreProcessing", "CT.ConvertToConeBeamData", "CT.CombineConeBeamData", "CT.CopyConeBeamGeometryAlgorithm", "CT.SheppLogan",
			"CT.RadonTransform", "CT.ConeBeamSimulation", "CT.BeamHardeningCompensation", "CT.MetalArtifactReduction", "CT.GeometrySelfCalibration",
			"CT.Reconstruction", "CT.AutoFocusMotionCompensationAlgorithm", "CT.RingArtifactReduction", "CT.HUCalibration", "CT.CBCTPostProcessing",
			"CT.Gl2D3DRegistration", "CT.Eos2D3DRegistration", "CT.XRay2D3DRegistration", "CT.SyntheticCTFromMesh", "CT.Mesh2D3DRegistration",
			"CT.GridBasedDistortionCorrection", "CT.ProjectionMatrixIoAlgorithm"};
		{
			PluginRegistrations::OwnerScope owner("Kestrion.CT");
			std::unique_ptr<PluginBase> plugin(kestrionCreatePlugin());
			ASSERT_EQ(plugin->init(), 0);
			// Borrowed from the registry, which owns the factory; the pointer must not be used
			// once dropOwner has run.
			const AlgorithmFactory* ct = nullptr;
			for (const auto& item : FactoryRegistry::algorithmFactories().items())
				if (item.value->name() == "CT")
					ct = item.value.get();
			ASSERT_TRUE(ct);
			// Each descriptor found in the table contributes its index there. Were the factory to
			// list CT.ConeBeamGeometry, an id outside the table and CT.SheppLogan, the result
			// would be 0 and 8, which is sorted.
			std::vector<std::ptrdiff_t> positions;
			std::vector<std::string> ids;
			for (const auto* d : ct->algorithmDescriptors())
				if (auto at = std::find(table.begin(), table.end(), d->id); at != table.end())
				{
					positions.push_back(at - table.begin());
					ids.push_back(d->id);
				}
			// An empty or very short list would count as sorted, so a minimum number of matches is
			// demanded first.
			EXPECT_GE(positions.size(), 9u);
			EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << ::testing::PrintToString(ids);
			plugin.reset();
		}
		PluginRegistrations::dropOwner("Kestrion.CT");
	}

	// The data-file block handler (with the algorithm factory), the pose link, the DICOM
	// container, the geometry generators and the data components. Everything but the name
	// factories, which live in the library itself, leaves with the plug-in.
	TEST(CTPlugin, InitRegistersWithTheHostAndRetiringDropsIt)
	{
		const std::string xRayAngiography = "1.2.840.10008.5.1.4.1.1.12.1";
		DcmDataset dataset;
		const std::vector<std::string> components = {"ConeBeamMetadata", "CT.Detector", "CT.Source", "DetectorPropertiesDataComponent"};
		// Other code in the process may have registered handlers already, so the test compares
		// with these starting counts and not with absolute numbers.
		const size_t filePlugins = KestrionFile::pluginCount(), handlers = LinkPose::handlerCount();
		std::unique_ptr<PluginBase> plugin(kestrionCreatePlugin());
		{
			// The scope closes right after init; what was registered inside stays filed under the
			// name until dropOwner.
			PluginRegistrations::OwnerScope owner("Kestrion.CT");
			EXPECT_EQ(plugin->init(), 0);
		}
		for (const auto& id : components)
			EXPECT_TRUE(DataComponentFactory::get().isRegistered(id)) << id;
		EXPECT_EQ(KestrionFile::pluginCount(), filePlugins + 1);
		EXPECT_EQ(LinkPose::handlerCount(), handlers + 1);
		// The dataset is empty, so the SOP Class UID alone is enough to find the container.
		EXPECT_NE(Dicom::IOD_Registry::createContainer(dataset, xRayAngiography), nullptr);
		// Choice lists of generators, and the first compatible one, follow this order.
		const auto& generators = CT::Singleton<CT::GeometryGeneratorFactory>::instance();
		EXPECT_EQ(generators.availableTypes(), (std::vector<std::string>{"MotionModelGenerator", "ParametricGeometryGenerator", "RelativeGlobalTransformationGenerator",
												   "RelativePerFrameTransformationGenerator", "SnapshotGenerator"}));
		auto generator = generators.create("SnapshotGenerator", std::nullopt);
		EXPECT_NE(generator, nullptr);
		// The GL projector: domain first, range second.
		const SharedImageSet volumes, projections;
		auto projector = CT::Singleton<CT::LinearOperatorFactory>::instance().create("GlCBCTProjector", volumes, projections);
		ASSERT_NE(projector, nullptr);
		// Addresses are compared, not contents: the projector refers to the very sets it was
		// given, so they have to outlive it.
		EXPECT_EQ(&projector->domainRef(), &volumes);
		EXPECT_EQ(&projector->rangeRef(), &projections);

		// The plug-in goes first and its registrations second, the same order as in the other
		// tests.
		plugin.reset();
		PluginRegistrations::dropOwner("Kestrion.CT");
		for (const auto& id : components)
			EXPECT_FALSE(DataComponentFactory::get().isRegistered(id)) << id;
		EXPECT_EQ(KestrionFile::pluginCount(), filePlugins);
		EXPECT_EQ(LinkPose::handlerCount(), handlers);
		EXPECT_EQ(Dicom::IOD_Registry::createContainer(dataset, xRayAngiography), nullptr);
		EXPECT_TRUE(PluginRegistrations::summary("Kestrion.CT").empty());
		EXPECT_TRUE(generators.hasType("SnapshotGenerator"));
	}

	// The loader creators follow the container factory, one per storage class in a fixed order,
	// each answering for its own SOP Class UID only (byte for byte).
	TEST(CTPlugin, InitAppendsTheEightConeBeamLoaderCreatorsInOrder)
	{
		const std::vector<std::string> uids = {"1.2.840.10008.5.1.4.1.1.12.1", "1.2.840.10008.5.1.4.1.1.1.1", "1.2.840.10008.5.1.4.1.1.1.1.1", "1.2.840.10008.5.1.4.1.1.1.3",
			"1.2.840.10008.5.1.4.1.1.1.3.1", "1.2.840.10008.5.1.4.1.1.12.2", "1.2.840.10008.5.1.4.1.1.12.1.1", "1.2.840.10008.5.1.4.1.1.66"};
		// The registry may already hold loaders; the creators of the plug-in are expected from
		// this index on.
		const size_t before = Dicom::IOD_Registry::m_loaderFactories.size();
		std::unique_ptr<PluginBase> plugin(kestrionCreatePlugin());
		{
			PluginRegistrations::OwnerScope owner("Kestrion.CT");
			ASSERT_EQ(plugin->init(), 0);
		}
		const auto& items = Dicom::IOD_Registry::m_loaderFactories.items();
		ASSERT_EQ(items.size(), before + uids.size());
		DcmDataset dataset; // no Modality: Raw Data is still answered by its creator
		for (size_t k = 0; k < uids.size(); ++k)
		{
			const auto& creator = items[before + k];
			EXPECT_EQ(creator.owner, "Kestrion.CT");
			// Every creator is asked for every UID, 64 questions in all, and may answer only where
			// j equals k.
			for (size_t j = 0; j < uids.size(); ++j)
			{
				// The creator hands over a raw pointer that the caller must delete, hence the
				// unique_ptr around each call.
				std::unique_ptr<Dicom::IOD> object(creator.value(dataset, uids[j]));
				EXPECT_EQ(object != nullptr, j == k) << k << " asked for " << uids[j];
				if (object && j == k)
				{
					// This one UID gets the multi-frame class, the other seven the single-frame
					// class. Both casts are checked, so an object of neither class fails as well.
					const bool enhanced = uids[j] == "1.2.840.10008.5.1.4.1.1.12.1.1";
					EXPECT_EQ(dynamic_cast<CT::DicomMultiFrameConeBeamIOD*>(object.get()) != nullptr, enhanced) << uids[j];
					EXPECT_EQ(dynamic_cast<CT::DicomSingleFrameConeBeamIOD*>(object.get()) != nullptr, !enhanced) << uids[j];
					EXPECT_EQ(object->sopClassUid(), uids[j]);
				}
			}
			// DICOM pads UIDs of odd length with a NUL, and the creators do not strip it. The NUL
			// is appended through the counting constructor, because a literal "\0" would be read
			// as an empty string.
			for (const std::string& padded : {uids[k] + " ", uids[k] + std::string(1, '\0')})
				EXPECT_EQ(std::unique_ptr<Dicom::IOD>(creator.value(dataset, padded)), nullptr);
		}
		// The container lookup and the loader creators are separate: the last UID has a loader,
		// yet no container is made for it from this dataset.
		EXPECT_EQ(Dicom::IOD_Registry::createContainer(dataset, uids.back()), nullptr);
		plugin.reset();
		PluginRegistrations::dropOwner("Kestrion.CT");
		EXPECT_EQ(Dicom::IOD_Registry::m_loaderFactories.size(), before);
	}
}
