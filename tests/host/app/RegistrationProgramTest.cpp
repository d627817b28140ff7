// The host program registers simulated shots to the CT they were made from: `kestrion run
// XRay2D3DRegistration` writes the shots with the registered geometry and the volume with the
// poses the registration stashed, and finds the simulated pose from starts moved away from it.
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "geometry/PointProjection.h"
#include "host/core/PropertiesIO.h"
#include "host/lib/DataComponentFactory.h"
#include "host/lib/KestrionFile.h"
#include "host/lib/Mesh.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TransformationStashDataComponent.h"
#include "tests/data/ConeBeamMetadataTestSets.h"
#include "tests/host/app/ProgramRun.h"
#include "tests/support/Meshes.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>

using namespace Kestrion;

namespace
{
	namespace fs = std::filesystem;

	/// A new folder for a test's files, the data file's components known to this process.
	fs::path scratchFolder(const std::string& name)
	{
		CT::TestSets::ensureRegistered();
		if (!DataComponentFactory::get().isRegistered("TransformationStashDataComponent"))
			DataComponentFactory::get().registerComponent<TransformationStashDataComponent>("TransformationStashDataComponent");
		const fs::path dir = fs::temp_directory_path() / (name + std::to_string(::getpid()));
		fs::create_directories(dir);
		return dir;
	}

	TEST(KestrionRegistration, ShotsAreRegisteredAndTheVolumeKeepsItsPoses)
	{
		const fs::path dir = scratchFolder("kestrion-registration-");
		const auto file = [&](const std::string& name) { return (dir / name).string(); };
		ASSERT_EQ(Kestrion::Test::runKestrion(dir, "run SheppLogan --output " + file("ct.kdat")).status, 0);
		ASSERT_EQ(Kestrion::Test::runKestrion(dir, "run ConeBeamSimulation --input " + file("ct.kdat") +
		                                               " --set geometryPreset=4 --set projType=1 --set width=32 --set height=32 --set frames=2 --output " +
		                                               file("shots.kdat"))
		              .status,
			0);
		const auto run = Kestrion::Test::runKestrion(dir, "run XRay2D3DRegistration --input " + file("shots.kdat") + " --input " + file("ct.kdat") +
		                                                      " --set numResolutionLevels=2 --set anatomyName=head --output " + file("registered.kdat"));
		ASSERT_EQ(run.status, 0) << run.err;

		std::string error;
		const auto shots = KestrionFile::load(file("registered-1.kdat"), nullptr, &error);
		ASSERT_EQ(shots.size(), 1u) << error;
		const auto* set = dynamic_cast<const SharedImageSet*>(shots[0].get());
		ASSERT_TRUE(set && CT::ConeBeamMetadata::get(*set));
		const auto volume = KestrionFile::load(file("registered-2.kdat"), nullptr, &error);
		ASSERT_EQ(volume.size(), 1u) << error;
		const auto* stash = dynamic_cast<const SharedImageSet*>(volume[0].get())->components().get<TransformationStashDataComponent>();
		ASSERT_TRUE(stash);
		EXPECT_TRUE(stash->get("xray2d3d__orig"));
		EXPECT_TRUE(stash->get("xray2d3d_head_init"));
		EXPECT_TRUE(stash->get("xray2d3d_head_reg"));

		// Initialisation from a point and a direction, with the annotations in the configuration.
		Properties config;
		const Eigen::Vector3d x0(10.0, -5.0, 3.0), x1(-20.0, 5.0, 8.0);
		config.subProperties("Volume", true)->setParam("targetPoints", std::vector<Eigen::Vector3d>{Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(4, -2, 7)});
		auto original = KestrionFile::load(file("shots.kdat"), nullptr, &error);
		ASSERT_EQ(original.size(), 1u) << error;
		auto& input = *dynamic_cast<SharedImageSet*>(original[0].get());
		for (int i = 0; i < 2; ++i)
		{
			std::vector<Eigen::Vector3d> onShot;
			for (const Eigen::Vector2d& t : CT::Utils::project(input, i, {x0, x1}, ImageMath::TextureCoordinates))
				onShot.push_back((CT::Utils::textureToWorldMatrix(*input.get(i)) * Eigen::Vector4d(t.x(), t.y(), 0.0, 1.0)).head<3>());
			config.subProperties("Shot" + std::to_string(i), true)->setParam("targetPoints", onShot);
		}
		ASSERT_TRUE(PropertiesIO::saveToFile(config, file("annotations.xml"), &error)) << error;
		const auto annotated = Kestrion::Test::runKestrion(dir, "run XRay2D3DRegistration --input " + file("shots.kdat") + " --input " + file("ct.kdat") + " --config " +
		                                                            file("annotations.xml") + " --set initializationMode=1 --set numResolutionLevels=1 --output " + file("pd.kdat"));
		ASSERT_EQ(annotated.status, 0) << annotated.err;
		const auto moved = KestrionFile::load(file("pd-2.kdat"), nullptr, &error);
		ASSERT_EQ(moved.size(), 1u) << error;
		EXPECT_TRUE(dynamic_cast<const SharedImageSet*>(moved[0].get())->components().get<TransformationStashDataComponent>()->get("xray2d3d__init"));

		// Initialisation from key points: named points on the volume and their image coordinates
		// on the shots.
		Properties keyPoints;
		const std::vector<Eigen::Vector3d> points{{20.0, 0.0, 0.0}, {0.0, 25.0, 5.0}, {-15.0, -10.0, 20.0}, {5.0, -20.0, -15.0}};
		for (size_t k = 0; k < points.size(); ++k)
		{
			const std::string key = "keyPoint_p" + std::to_string(k);
			keyPoints.subProperties("Volume", true)->setParam(key, points[k]);
			for (int i = 0; i < 2; ++i)
			{
				const Eigen::Vector2d t = CT::Utils::project(input, i, {points[k] + Eigen::Vector3d(2.0, 0.0, 0.0)}, ImageMath::TextureCoordinates).front();
				const Eigen::Vector4d b = CT::Utils::textureToImageMatrix(*input.get(i)) * Eigen::Vector4d(t.x(), t.y(), 0.0, 1.0);
				keyPoints.subProperties("Shot" + std::to_string(i), true)->setParam(key, Eigen::Vector2d(b.x() / b.w(), b.y() / b.w()));
			}
		}
		ASSERT_TRUE(PropertiesIO::saveToFile(keyPoints, file("keypoints.xml"), &error)) << error;
		const auto fitted = Kestrion::Test::runKestrion(dir, "run XRay2D3DRegistration --input " + file("shots.kdat") + " --input " + file("ct.kdat") + " --config " +
		                                                         file("keypoints.xml") + " --set initializationMode=2 --set numResolutionLevels=1 --output " + file("kp.kdat"));
		ASSERT_EQ(fitted.status, 0) << fitted.err;
		EXPECT_EQ(fitted.err.find("Optimization failed"), std::string::npos) << fitted.err;
		EXPECT_EQ(fitted.err.find("keyPoint_"), std::string::npos) << fitted.err;
		const auto placed = KestrionFile::load(file("kp-2.kdat"), nullptr, &error);
		ASSERT_EQ(placed.size(), 1u) << error;
		EXPECT_TRUE(dynamic_cast<const SharedImageSet*>(placed[0].get())->components().get<TransformationStashDataComponent>()->get("xray2d3d__init"));
		fs::remove_all(dir);
	}

	/// The error of a found volume pose against the true one: how far the volume's centre (its
	/// image origin) lies off, in mm, and the angle of the rotation between them, in degrees.
	std::pair<double, double> poseError(const Eigen::Matrix4d& found, const Eigen::Matrix4d& truth)
	{
		const Eigen::Matrix4d e = found.inverse() * truth;
		return {e.block<3, 1>(0, 3).norm(), Eigen::AngleAxisd(Eigen::Matrix3d(e.block<3, 3>(0, 0))).angle() * 180.0 / M_PI};
	}

	// A 64^3 head over 100 mm, two 128^2 shots; each start turns the volume about an axis and moves
	// it along a direction away from the simulated pose. With its default settings (three
	// levels) the registration ends on the simulated pose from every start up to 30 mm / 15 deg,
	// each in a few seconds, and so does a single level; a single level with the DRR zero mask and
	// the local correlation misses the 30 mm / 15 deg start and says so.
	TEST(KestrionRegistration, StartsAwayFromTheSimulatedPoseEndOnIt)
	{
		const fs::path dir = scratchFolder("kestrion-registration-starts-");
		const auto file = [&](const std::string& name) { return (dir / name).string(); };
		ASSERT_EQ(Kestrion::Test::runKestrion(dir, "run SheppLogan --set dim=64 --set extent=100 --output " + file("ct.kdat")).status, 0);
		ASSERT_EQ(Kestrion::Test::runKestrion(dir, "run ConeBeamSimulation --input " + file("ct.kdat") +
		                                               " --set geometryPreset=4 --set projType=1 --set width=128 --set height=128 --set frames=2 --output " +
		                                               file("shots.kdat"))
		              .status,
			0);
		std::string error;
		auto simulated = KestrionFile::load(file("shots.kdat"), nullptr, &error);
		ASSERT_EQ(simulated.size(), 1u) << error;
		auto& shots = *dynamic_cast<SharedImageSet*>(simulated[0].get());
		CT::ConeBeamGeometry& g = CT::ConeBeamMetadata::get(shots)->geometry();
		const Eigen::Matrix4d truth = g.isoMatrix();

		struct Start
		{
			double mm, degrees;
			std::string settings;
			bool found;
			Eigen::Vector3d axis{1.0, -2.0, 1.5}, direction{-1.0, 1.0, 1.0};
		};
		const Start starts[] = {
			{5.0, 3.0, "", true},
			{15.0, 8.0, "", true},
			{30.0, 15.0, "", true},
			// About the volume's y axis along x: the hardest of the starts tried on this scene.
			{30.0, 15.0, "", true, {0.0, 1.0, 0.0}, {1.0, 0.0, 0.0}},
			// A single level with the DRR zero mask and the local correlation, as the measure used to
			// be set up: the narrow basin these settings make is reported, not passed off.
			{30.0, 15.0, " --set numResolutionLevels=1 --set NestedGl2D3DRegistration/drrMask=1 --set NestedGl2D3DRegistration/similarityMeasure/mode=LNCC", false},
			// A single level with the defaults reaches as far as the GPU registration on its own.
			{30.0, 15.0, " --set numResolutionLevels=1", true},
		};
		for (const Start& start : starts)
		{
			const std::string name = std::to_string(int(start.mm)) + "mm-" + std::to_string(int(start.degrees)) + "deg-" + std::to_string(&start - starts);
			SCOPED_TRACE(name);
			Eigen::Matrix4d moved = Eigen::Matrix4d::Identity();
			moved.block<3, 3>(0, 0) = Eigen::AngleAxisd(start.degrees * M_PI / 180.0, start.axis.normalized()).toRotationMatrix();
			moved.block<3, 1>(0, 3) = start.direction.normalized() * start.mm;
			g.setIsoMatrix(truth * moved);
			const auto [startMm, startDegrees] = poseError(g.isoMatrix(), truth);
			ASSERT_NEAR(startMm, start.mm, 1e-6);
			ASSERT_NEAR(startDegrees, start.degrees, 1e-6);
			ASSERT_TRUE(KestrionFile::save(file(name + ".kdat"), {&shots}, nullptr, &error)) << error;

			const auto run = Kestrion::Test::runKestrion(dir, "run XRay2D3DRegistration --input " + file(name + ".kdat") + " --input " + file("ct.kdat") + start.settings +
			                                                      " --output " + file(name + "-registered.kdat"));
			ASSERT_EQ(run.status, 0) << run.err;
			const auto registered = KestrionFile::load(file(name + "-registered-1.kdat"), nullptr, &error);
			ASSERT_EQ(registered.size(), 1u) << error;
			const auto* set = dynamic_cast<const SharedImageSet*>(registered[0].get());
			ASSERT_TRUE(set && CT::ConeBeamMetadata::get(*set));
			const auto [mm, degrees] = poseError(CT::ConeBeamMetadata::get(*set)->geometry().isoMatrix(), truth);
			const bool warned = run.err.find("final similarity") != std::string::npos;
			std::printf("[ start    ] %s -> %.3f mm / %.3f deg\n", name.c_str(), mm, degrees);
			if (start.found)
			{
				EXPECT_LT(mm, 0.5);
				EXPECT_LT(degrees, 0.5);
				EXPECT_FALSE(warned) << run.err;
			}
			else
			{
				EXPECT_GT(mm + degrees, 1.0) << "the miss this case shows went away";
				EXPECT_TRUE(warned) << run.err;
			}
		}
		fs::remove_all(dir);
	}

	/// A closed mesh as a binary STL file.
	void writeStl(const Mesh& mesh, const std::string& path)
	{
		std::ofstream out(path, std::ios::binary);
		const char header[80] = {};
		out.write(header, sizeof(header));
		const auto count = static_cast<std::uint32_t>(mesh.numTriangles());
		out.write(reinterpret_cast<const char*>(&count), 4);
		for (int t = 0; t < mesh.numTriangles(); ++t)
		{
			float values[12] = {};
			for (int c = 0; c < 3; ++c)
				for (int a = 0; a < 3; ++a)
					values[3 + 3 * c + a] = float(mesh.corner(t, c)[a]);
			out.write(reinterpret_cast<const char*>(values), sizeof(values));
			const char attribute[2] = {};
			out.write(attribute, 2);
		}
	}

	// A mesh and shots of its synthetic CT, the shots moved 30 mm / 15 deg off: the mesh
	// registration writes the synthetic CT with its stashed poses and the registered shots, and
	// the X-ray registration takes the synthetic CT (a volume of no modality) as its volume.
	TEST(KestrionRegistration, MeshRegistrationWritesTheRegisteredShotsAndTheSyntheticCT)
	{
		const fs::path dir = scratchFolder("kestrion-registration-mesh-");
		const auto file = [&](const std::string& name) { return (dir / name).string(); };
		writeStl(TestSupport::box(Eigen::Vector3d(-40.0, -25.0, -15.0), Eigen::Vector3d(40.0, 25.0, 15.0)), file("box.stl"));
		const auto made = Kestrion::Test::runKestrion(dir, "run SyntheticCTFromMesh --input " + file("box.stl") + " --output " + file("synthetic.kdat"));
		ASSERT_EQ(made.status, 0) << made.err;
		ASSERT_EQ(Kestrion::Test::runKestrion(dir, "run ConeBeamSimulation --input " + file("synthetic.kdat") +
		                                               " --set geometryPreset=4 --set projType=1 --set width=96 --set height=96 --set frames=2 --output " + file("shots.kdat"))
		              .status,
			0);
		std::string error;
		auto simulated = KestrionFile::load(file("shots.kdat"), nullptr, &error);
		ASSERT_EQ(simulated.size(), 1u) << error;
		auto& shots = *dynamic_cast<SharedImageSet*>(simulated[0].get());
		CT::ConeBeamGeometry& g = CT::ConeBeamMetadata::get(shots)->geometry();
		const Eigen::Matrix4d truth = g.isoMatrix();
		Eigen::Matrix4d moved = Eigen::Matrix4d::Identity();
		moved.block<3, 3>(0, 0) = Eigen::AngleAxisd(15.0 * M_PI / 180.0, Eigen::Vector3d(1.0, -2.0, 1.5).normalized()).toRotationMatrix();
		moved.block<3, 1>(0, 3) = Eigen::Vector3d(-1.0, 1.0, 1.0).normalized() * 30.0;
		g.setIsoMatrix(truth * moved);
		ASSERT_TRUE(KestrionFile::save(file("start.kdat"), {&shots}, nullptr, &error)) << error;

		const auto run = Kestrion::Test::runKestrion(dir, "run Mesh2D3DRegistration --input " + file("box.stl") + " --input " + file("start.kdat") +
		                                                      " --set anatomyName=box --output " + file("registered.kdat"));
		ASSERT_EQ(run.status, 0) << run.err;
		const auto ct = KestrionFile::load(file("registered-1.kdat"), nullptr, &error);
		ASSERT_EQ(ct.size(), 1u) << error;
		const auto* stash = dynamic_cast<const SharedImageSet*>(ct[0].get())->components().get<TransformationStashDataComponent>();
		ASSERT_TRUE(stash);
		EXPECT_TRUE(stash->get("xray2d3d_box_reg"));
		const auto registered = KestrionFile::load(file("registered-2.kdat"), nullptr, &error);
		ASSERT_EQ(registered.size(), 1u) << error;
		const auto* set = dynamic_cast<const SharedImageSet*>(registered[0].get());
		ASSERT_TRUE(set && CT::ConeBeamMetadata::get(*set));
		const auto [mm, degrees] = poseError(CT::ConeBeamMetadata::get(*set)->geometry().isoMatrix(), truth);
		std::printf("[ start    ] mesh 30 mm / 15 deg -> %.3f mm / %.3f deg\n", mm, degrees);
		EXPECT_LT(mm, 0.5);
		EXPECT_LT(degrees, 0.5);

		const auto xray = Kestrion::Test::runKestrion(dir, "run XRay2D3DRegistration --input " + file("synthetic.kdat") + " --input " + file("start.kdat") +
		                                                       " --output " + file("xray.kdat"));
		ASSERT_EQ(xray.status, 0) << xray.err;
		const auto byXRay = KestrionFile::load(file("xray-2.kdat"), nullptr, &error);
		ASSERT_EQ(byXRay.size(), 1u) << error;
		const auto* xraySet = dynamic_cast<const SharedImageSet*>(byXRay[0].get());
		ASSERT_TRUE(xraySet && CT::ConeBeamMetadata::get(*xraySet));
		const auto [xrayMm, xrayDegrees] = poseError(CT::ConeBeamMetadata::get(*xraySet)->geometry().isoMatrix(), truth);
		EXPECT_LT(xrayMm, 0.5);
		EXPECT_LT(xrayDegrees, 0.5);
		fs::remove_all(dir);
	}
}
