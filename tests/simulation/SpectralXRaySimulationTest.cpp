// The spectral X-ray simulation: its parameters and their visibility, the acquisition geometry and
// matrix hand-over, and runs checked against closed-form Beer-Lambert values of balls of water.
#include "data/ConeBeamMetadata.h"
#include "data/GeometryGenerator.h"
#include "geometry/GeometryGeneratorRegistrations.h"
#include "geometry/ParametricGeometryGenerator.h"
#include "geometry/SnapshotGenerator.h"
#include "gui/ConeBeamDisplayOptions.h"
#include "host/core/LogCapture.h"
#include "host/core/PluginLoader.h"
#include "host/core/PluginManager.h"
#include "host/lib/DataComponentFactory.h"
#include "host/lib/Mesh.h"
#include "io/ProjectionMatrixIoAlgorithm.h"
#include "optimisation/GeometryAlgorithm.h"
#include "python/PythonPlugin.h"
#include "python/PythonSettings.h"
#include "simulation/BasisDecomposition.h"
#include "simulation/LayerResponse.h"
#include "simulation/MassAttenuation.h"
#include "simulation/PolychromaticIntegration.h"
#include "simulation/SpectralXRaySimulation.h"
#include "simulation/TubeSpectrum.h"
#include "tests/python/PythonTestSupport.h"
#include "tests/simulation/SimulationFixtures.h"
#include "tests/support/CheckoutPaths.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>

namespace
{
	using namespace Kestrion;
	using namespace Kestrion::CT;

	// Shared ground of the simulation tests. A test builds its input, sizes the simulation with
	// small(), sets parameters directly or through configure(), calls run() and reads single
	// pixels of the result with pixel(). Volumes and meshes are handed over by raw pointer, so a
	// test keeps them in scope for as long as the simulation that uses them.
	class SpectralXRaySimulationTest : public SimulationTest::SimulationFixture
	{
	protected:
		void SetUp() override
		{
			SimulationFixture::SetUp();
			// The function-local static makes the registration happen once per process, although
			// SetUp runs before every test. Both registries are process-wide.
			static const bool registered = [] {
				registerGeometryGeneratorCreators();
				// Checked first because the factory is shared with the rest of the test program,
				// where this component may already have been registered under the same name.
				if (!DataComponentFactory::get().isRegistered("ConeBeamDisplayOptions"))
					DataComponentFactory::get().registerComponent<ConeBeamDisplayOptions>("ConeBeamDisplayOptions");
				return true;
			}();
			(void)registered;
		}

		/// A simulation of `frames` frames of n x n pixels on a 100 mm detector.
		static void small(SpectralXRaySimulation& sim, int frames, int n)
		{
			// The detector stays 100 mm wide whatever n is, so n sets the pixel pitch: 33 pixels
			// are about 3.03 mm each. Tests that compare the central ray choose an odd n, which
			// puts one pixel in the middle of the detector: (16, 16) for 33, (8, 8) for 17, (4, 4)
			// for 9.
			sim.p_frames.setValue(frames);
			sim.p_width.setValue(n);
			sim.p_height.setValue(n);
			sim.p_detectorSizeX.setValue(100.0f);
			sim.p_detectorSizeY.setValue(100.0f);
		}

		static Mesh ball(double radius = 20.0, const std::string& name = "ball")
		{
			// Centred on the origin, so the central ray crosses the full diameter, 40 mm for the
			// default radius. An icosphere has its corners on the sphere and flat faces inside it,
			// so the crossed length is slightly short of the diameter and comparisons with closed
			// forms need a tolerance.
			Mesh m = Mesh::icosphere(Eigen::Vector3d::Zero(), radius, 3);
			m.setName(name);
			return m;
		}

		static float pixel(SharedImageSet& set, int frame, int x, int y)
		{
			// Reads the first slice and takes the image as float, which is the element type the
			// simulation produces. Coordinates are not checked here, so callers stay within the
			// size given to small().
			const auto& image = TestSupport::typed<float>(*set.get(frame));
			return image[image.index(x, y, 0)];
		}

		/// Runs and takes the result; null when the run failed.
		static std::unique_ptr<SharedImageSet> run(SpectralXRaySimulation& sim)
		{
			sim.compute();
			if (sim.status() != Algorithm::Success)
				return nullptr;
			// Taking the output empties the simulation: a second takeOutput() without another
			// successful compute() yields nothing. Each call of run() therefore computes afresh.
			return sim.takeOutput().extractFirst<SharedImageSet>();
		}

		// Water's mass attenuation at one energy in keV, as the library's own table gives it. The
		// values are in mm²/g, since they are multiplied by g/mm³ and mm to give a line integral
		// without unit.
		static double muRhoWater(float energy)
		{
			std::vector<float> mu;
			EXPECT_TRUE(Spectral::loadMuRho("H2O", {energy}, mu));
			// A failed lookup is already recorded by the expectation above; returning 0 avoids
			// reading an empty vector and lets the caller's comparison fail as well.
			return mu.empty() ? 0.0 : double(mu[0]);
		}
	};

	// ---- parameters --------------------------------------------------------------------------

	TEST_F(SpectralXRaySimulationTest, ParametersCarryTheirAttributes)
	{
		SpectralXRaySimulation sim(nullptr, {});
		Properties p;
		sim.configuration(&p);
		struct Row
		{
			const char* key;
			const char* attribute;
			const char* value;
		};
		for (const Row& r : {Row{"simulationMode", "values", "Polychromatic, Monochromatic"}, Row{"detectorSizeX", "minExclusive", "true"},
				 Row{"detectorSizeY", "suffix", " mm"}, Row{"detectorSizeY", "decimals", "2"}, Row{"width", "suffix", " pixel"}, Row{"height", "min", "1"},
				 Row{"frames", "min", "1"}, Row{"tubeVoltage", "suffix", " kV"}, Row{"energyResolution", "hidden", "true"}, Row{"anodeAngle", "suffix", " °"},
				 Row{"prefilterMaterial0", "label", "Prefilter #1"}, Row{"prefilterThickness1", "label", "Thickness prefilter #2"},
				 Row{"prefilterThickness0", "limits", "checked"}, Row{"detectorThickness", "decimals", "2"}, Row{"xrayEnergy", "label", "X-ray energy"},
				 Row{"xrayEnergy", "suffix", " keV"}, Row{"photonsPerPixel", "hidden", "true"}})
			EXPECT_EQ(p.paramAttribute(r.key, r.attribute).value_or("<none>"), r.value) << r.key << " " << r.attribute;
		// Limits are compared as numbers, so "10" and "10.0" count as equal. The fallback differs
		// from the expected value on purpose: an absent minimum reads as 0 here, and as 1 below
		// where 0 is expected, so it cannot pass unnoticed.
		EXPECT_EQ(std::stod(p.paramAttribute("tubeVoltage", "min").value_or("0")), 10.0);
		for (const char* key : {"detectorSizeX", "prefilterThickness0", "detectorThickness"})
			EXPECT_EQ(std::stod(p.paramAttribute(key, "min").value_or("1")), 0.0) << key;
		EXPECT_EQ(std::stod(p.paramAttribute("xrayEnergy", "max").value_or("0")), 500.0);
		// rfind with start position 0 is a prefix test: it gives 0 on a match at the start and
		// npos otherwise. Only the head of the material list is fixed, so materials can be added
		// further down without touching this test.
		EXPECT_EQ(p.paramAttribute("prefilterMaterial1", "values").value_or("").rfind("None, Aluminum, Beryllium, ", 0), 0u);
		EXPECT_EQ(p.paramAttribute("detectorMaterial", "values").value_or("").rfind("None, Amorphous Selenium, ", 0), 0u);
		for (const char* key : {"simulationMode", "prefilterMaterial0", "prefilterMaterial1", "detectorMaterial"})
			EXPECT_EQ(int(p.paramType(key)), 8) << key;
		EXPECT_EQ(int(p.paramType("tubeVoltage")), 0);
		// Both start at -1, which is no mode, so a lookup that leaves its argument alone cannot
		// pass. Index 1 is Monochromatic in the list "Polychromatic, Monochromatic" counted from
		// 0, which agrees with a fresh simulation showing its X-ray energy.
		int mode = -1, modeDefault = -1;
		EXPECT_TRUE(p.param("simulationMode", mode));
		EXPECT_TRUE(p.paramDefault("simulationMode", modeDefault));
		EXPECT_EQ(mode, 1);
		EXPECT_EQ(modeDefault, 1);
		// The settings of the two nested algorithms travel inside the simulation's configuration,
		// which is how loaded matrices can be restored later, but they are marked hidden so that
		// they do not appear among its own parameters.
		for (const char* block : {"matrixIOAlg", "geometryAlg"})
		{
			const Properties* b = p.subProperties(block);
			ASSERT_TRUE(b) << block;
			bool hidden = false;
			for (const auto& a : b->attributes())
				hidden |= a.key == "hidden" && a.value == "true";
			EXPECT_TRUE(hidden) << block;
		}
	}

	TEST_F(SpectralXRaySimulationTest, InputsDecideCompatibilityAndPerMeshKeys)
	{
		auto v1 = SimulationTest::volume(4, [](const Eigen::Vector3d&) { return 0.0; });
		auto v2 = SimulationTest::volume(4, [](const Eigen::Vector3d&) { return 0.0; });
		Mesh m1 = ball(10.0, "left"), m2 = ball(10.0, "right");

		Algorithm* made = nullptr;
		ASSERT_TRUE(SpectralXRaySimulation::createCompatible(DataList{v1.get()}, &made));
		// createCompatible hands over a new algorithm through the raw pointer, and the caller owns
		// it. The pointer is reused for the second algorithm further down, so it has to be wrapped
		// before that.
		std::unique_ptr<Algorithm> one(made);
		Properties p;
		one->configuration(&p);
		EXPECT_FALSE(p.paramAttribute("meshMaterial0", "label"));
		EXPECT_EQ(dynamic_cast<SpectralXRaySimulation&>(*one).inputVolume(), v1.get());

		ASSERT_TRUE(SpectralXRaySimulation::createCompatible(DataList{&m1, &m2}, &made));
		std::unique_ptr<Algorithm> two(made);
		Properties q;
		two->configuration(&q);
		std::string material;
		float density = 0.0f;
		// Keys are numbered by the position of the mesh in the input list, while labels use the
		// mesh's name. Reordering the inputs thus changes which mesh a stored meshMaterial0
		// applies to.
		for (const char* i : {"0", "1"})
		{
			EXPECT_TRUE(q.param(std::string("meshMaterial") + i, material));
			EXPECT_EQ(material, "Al");
			EXPECT_TRUE(q.param(std::string("meshDensity") + i, density));
			EXPECT_FLOAT_EQ(density, 2.7f);
		}
		EXPECT_EQ(q.paramAttribute("meshMaterial1", "label").value_or(""), "right material");
		EXPECT_EQ(q.paramAttribute("meshDensity0", "suffix").value_or(""), " g/cm³");
		EXPECT_EQ(dynamic_cast<SpectralXRaySimulation&>(*two).inputVolume(), nullptr);

		// With a null target the call only answers whether the inputs fit. Two volumes are refused
		// even with a mesh beside them. An empty list is refused as well, although the constructor
		// accepts a scene without inputs, as EmptySceneReadsZero shows.
		EXPECT_FALSE(SpectralXRaySimulation::createCompatible(DataList{v1.get(), v2.get(), &m1}, nullptr));
		EXPECT_FALSE(SpectralXRaySimulation::createCompatible(DataList{}, nullptr));
	}

	TEST_F(SpectralXRaySimulationTest, ModeAndNoiseShowTheirParameters)
	{
		SpectralXRaySimulation sim(nullptr, {});
		// The parameters that belong to the tube spectrum and the detector layer, expected to
		// change visibility together. The energy resolution is left out because it stays hidden in
		// both modes, which is checked separately below.
		const std::vector<ParameterBase*> polychromatic = {&sim.p_tubeVoltage, &sim.p_anodeAngle, &sim.p_prefilterMaterial0, &sim.p_prefilterThickness0,
			&sim.p_prefilterMaterial1, &sim.p_prefilterThickness1, &sim.p_detectorMaterial, &sim.p_detectorThickness, &sim.p_energyIntegratingDetector};
		EXPECT_EQ(sim.p_xrayEnergy.attribute("hidden"), "false");
		for (auto* p : polychromatic)
			EXPECT_EQ(p->attribute("hidden"), "true") << p->name();
		// Visibility follows the assignment itself; neither configuration() nor compute() has to
		// be called for the attributes to change.
		sim.p_simulationMode.setValue(SpectralXRaySimulation::Polychromatic);
		EXPECT_EQ(sim.p_xrayEnergy.attribute("hidden"), "true");
		for (auto* p : polychromatic)
			EXPECT_EQ(p->attribute("hidden"), "false") << p->name();
		EXPECT_EQ(sim.p_energyResolution.attribute("hidden"), "true");

		EXPECT_EQ(sim.p_photonsPerPixel.attribute("hidden"), "true");
		sim.p_addNoise.setValue(true);
		EXPECT_EQ(sim.p_photonsPerPixel.attribute("hidden"), "false");
		sim.p_addNoise.setValue(false);
		EXPECT_EQ(sim.p_photonsPerPixel.attribute("hidden"), "true");
	}

	// ---- geometry ----------------------------------------------------------------------------

	TEST_F(SpectralXRaySimulationTest, FreshSimulationHasTheDefaultTrajectory)
	{
		SpectralXRaySimulation sim(nullptr, {});
		// The trajectory is stored as metadata on the preview projections, so the preview exists
		// and carries a full geometry before anything has been computed.
		const ConeBeamMetadata& metadata = *ConeBeamMetadata::get(sim.previewProjections());
		ASSERT_EQ(metadata.generatorCount(), 1u);
		const auto* selected = metadata.selectedGenerator();
		ASSERT_TRUE(selected && selected->value());
		const auto* parametric = dynamic_cast<const ParametricGeometryGenerator*>(selected->value().get());
		ASSERT_TRUE(parametric);
		EXPECT_EQ(parametric->p_sourceDetDistance.value(), 1200.0);
		EXPECT_EQ(parametric->p_sourcePatDistance.value(), 500.0);
		EXPECT_EQ(parametric->p_angleRange.value(), 180.0);
		EXPECT_EQ(sim.frameGeometry().size(), 400u);
		EXPECT_EQ(sim.previewProjections().size(), 400);
		// The idle preview has the real number of frames but only one pixel in each. The geometry
		// can be shown without holding 400 detector images in memory.
		EXPECT_EQ(sim.previewProjections().get(0)->descriptor().dimensions(), Eigen::Vector3i(1, 1, 1));
		const auto* options = sim.previewProjections().components().get<ConeBeamDisplayOptions>();
		ASSERT_TRUE(options);
		EXPECT_EQ(int(options->p_renderMode3d.value()), 1);
	}

	TEST_F(SpectralXRaySimulationTest, DetectorParametersReachTheFramesAndTheMatrixAlgorithm)
	{
		SpectralXRaySimulation sim(nullptr, {});
		// One assignment has to reach four places: the preview, the frame geometry, the matrix
		// geometry and the matrix algorithm's own frame count. If one lagged behind, matrices
		// would be saved or loaded for the wrong number of frames.
		sim.p_frames.setValue(10);
		EXPECT_EQ(sim.previewProjections().size(), 10);
		EXPECT_EQ(sim.frameGeometry().size(), 10u);
		EXPECT_EQ(sim.matrixGeometry().size(), 10u);
		EXPECT_EQ(sim.matrixIoAlgorithm()->p_frames.value(), 10);
		EXPECT_EQ(sim.previewProjections().get(9)->descriptor().dimensions(), Eigen::Vector3i(1, 1, 1));

		sim.p_width.setValue(256);
		EXPECT_EQ(sim.matrixIoAlgorithm()->p_width.value(), 256);
		// The spacing is derived as detector size over pixel count: 300 mm / 256 = 1.171875 mm
		// across, while the untouched height keeps 300 / 512 = 0.5859375 mm. Both fractions are
		// exact in binary, so plain equality holds.
		EXPECT_EQ(sim.matrixIoAlgorithm()->p_pixelSpacing.value().x(), 1.171875);
		EXPECT_EQ(sim.matrixIoAlgorithm()->p_pixelSpacing.value().y(), 300.0 / 512.0);

		// Nine records for ten frames. The call has to refuse them as a whole: one logged message
		// and still a single generator, so that no half-accepted geometry becomes the selected
		// one.
		std::vector<GeometryUtils::FullGeometryRepresentation> records(9);
		Log::Capture capture;
		EXPECT_FALSE(sim.setGeometry(records));
		EXPECT_EQ(capture.count("Mismatch between provided number of frames and FullGeometryRepresentation vector"), 1u);
		EXPECT_EQ(ConeBeamMetadata::get(sim.previewProjections())->generatorCount(), 1u);
	}

	TEST_F(SpectralXRaySimulationTest, LoadedMatricesBecomeASnapshotAndReloadFromTheConfiguration)
	{
		// The process id keeps test processes running at the same time from writing into each
		// other's folder.
		const auto folder = std::filesystem::temp_directory_path() / ("kestrion-spectral-" + std::to_string(::getpid()));
		std::filesystem::create_directories(folder);
		{
			SpectralXRaySimulation source(nullptr, {});
			small(source, 4, 8);
			auto records = source.frameGeometry();
			// The record count must equal the frame count set by small(), 4 here, or setGeometry
			// refuses the records as the previous test shows.
			ASSERT_TRUE(source.setGeometry(records));
			ProjectionMatrixIoAlgorithm& io = *source.matrixIoAlgorithm();
			io.p_mode.setValue(ProjectionMatrixIoAlgorithm::Save);
			// Saving takes a folder and chooses the file name P_CV.txt itself. Loading, further
			// down, takes the path of the file.
			io.p_path.setValue(Filesystem::Path(folder.string()));
			io.compute();
			ASSERT_EQ(io.status(), Algorithm::Success);
		}
		const std::string file = (folder / "P_CV.txt").string();
		ASSERT_TRUE(std::filesystem::exists(file));

		Properties saved;
		{
			SpectralXRaySimulation sim(nullptr, {});
			// The frame count has to match the file's four matrices before loading.
			small(sim, 4, 8);
			sim.matrixIoAlgorithm()->p_path.setValue(Filesystem::Path(file));
			sim.matrixIoAlgorithm()->compute();
			ASSERT_EQ(sim.matrixIoAlgorithm()->status(), Algorithm::Success);
			const ConeBeamMetadata& metadata = *ConeBeamMetadata::get(sim.previewProjections());
			// Loading adds to the list instead of replacing it: the default trajectory stays as
			// the first generator and the snapshot of the loaded matrices becomes the second,
			// selected one.
			EXPECT_EQ(metadata.generatorCount(), 2u);
			ASSERT_TRUE(metadata.selectedGenerator());
			EXPECT_TRUE(dynamic_cast<const SnapshotGenerator*>(metadata.selectedGenerator()->value().get()));
			// Loading raises this flag, and the configuration saved below records it. That record
			// is what tells a later configure() to load the matrices again.
			EXPECT_TRUE(sim.geometryAlgorithm()->p_loadMatrices.value());
			sim.configuration(&saved);
		}
		bool recorded = false;
		ASSERT_TRUE(saved.subProperties("geometryAlg"));
		EXPECT_TRUE(saved.subProperties("geometryAlg")->param("loadMatrices", recorded) && recorded);

		SpectralXRaySimulation again(nullptr, {});
		again.configure(&saved);
		const ConeBeamMetadata& metadata = *ConeBeamMetadata::get(again.previewProjections());
		ASSERT_TRUE(metadata.selectedGenerator());
		EXPECT_TRUE(dynamic_cast<const SnapshotGenerator*>(metadata.selectedGenerator()->value().get()));
		// The flag works as a request that configure() consumes: once the snapshot is in place it
		// is down again, although the saved configuration had it set.
		EXPECT_FALSE(again.geometryAlgorithm()->p_loadMatrices.value());
		std::filesystem::remove_all(folder);
	}

	// ---- runs --------------------------------------------------------------------------------

	TEST_F(SpectralXRaySimulationTest, WaterBallReadsItsLineIntegral)
	{
		// Water is 0 HU and air -1000 HU. The position is measured from the volume's centre, so
		// the ball lies around the rotation axis and its central line integral is the same in
		// every frame.
		auto ct = SimulationTest::volume(64, [](const Eigen::Vector3d& p) { return p.norm() < 20.0 ? 0.0 : -1000.0; });
		SpectralXRaySimulation sim(ct.get(), {});
		small(sim, 2, 33);
		sim.p_xrayEnergy.setValue(60.0f);
		auto result = run(sim);
		ASSERT_TRUE(result);
		ASSERT_EQ(result->size(), 2);
		// Beer-Lambert along the diameter: mass attenuation in mm²/g times water's density in
		// g/mm³ times 40 mm. With 20.59 mm²/g at 60 keV this gives 20.59 * 0.001018 * 40 = 0.838.
		const double expected = muRhoWater(60.0f) * 0.001018 * 40.0;
		for (int f = 0; f < 2; ++f)
		{
			EXPECT_NEAR(pixel(*result, f, 16, 16), expected, 0.01 * expected) << f;
			// The expectation above uses the library's own table, so an error in that table would
			// cancel out. This one uses a fixed number, with 3 % of room for differences between
			// tables.
			EXPECT_NEAR(pixel(*result, f, 16, 16), 20.59 * 0.001018 * 40.0, 0.03 * 0.838) << "against the reference table";
			EXPECT_LT(std::abs(pixel(*result, f, 0, 0)), 0.01) << "air only";
		}
		const auto* options = result->components().get<ConeBeamDisplayOptions>();
		ASSERT_TRUE(options);
		EXPECT_EQ(int(options->p_renderMode3d.value()), 3);
		// The preview is idle again.
		EXPECT_EQ(sim.previewProjections().get(0)->descriptor().dimensions(), Eigen::Vector3i(1, 1, 1));

		// The projector kept from the first run serves a run of other frames.
		small(sim, 3, 17);
		auto again = run(sim);
		ASSERT_TRUE(again);
		ASSERT_EQ(again->size(), 3);
		for (int f = 0; f < 3; ++f)
			EXPECT_NEAR(pixel(*again, f, 8, 8), expected, 0.01 * expected) << f;
	}

	TEST_F(SpectralXRaySimulationTest, EmptySceneReadsZero)
	{
		SpectralXRaySimulation sim(nullptr, {});
		small(sim, 2, 5);
		auto result = run(sim);
		ASSERT_TRUE(result);
		// Without volume or mesh the intensity is exactly 1 and its logarithm exactly 0, so the
		// comparison needs no tolerance. The assertion stops at the first wrong pixel instead of
		// reporting all fifty.
		for (int f = 0; f < 2; ++f)
			for (int y = 0; y < 5; ++y)
				for (int x = 0; x < 5; ++x)
					ASSERT_EQ(pixel(*result, f, x, y), 0.0f);
	}

	TEST_F(SpectralXRaySimulationTest, MeshesOfWaterAdd)
	{
		Mesh one = ball(), two = ball(20.0, "other");
		SpectralXRaySimulation single(nullptr, {&one});
		small(single, 1, 9);
		single.p_xrayEnergy.setValue(60.0f);
		single.m_meshMaterialParams[0].setValue(std::string("H2O"));
		single.m_meshDensityParams[0].setValue(1.0f);
		auto a = run(single);
		ASSERT_TRUE(a);
		// Mesh density is given in g/cm³: 1.0 is 0.001 g/mm³, and over 40 mm that makes the factor
		// 0.04, so 20.59 * 0.04 = 0.824. The volume test uses 0.001018 g/mm³ for water, hence its
		// slightly larger value.
		EXPECT_NEAR(pixel(*a, 0, 4, 4), 20.59 * 0.04, 0.03 * 20.59 * 0.04);

		SpectralXRaySimulation both(nullptr, {&one, &two});
		small(both, 1, 9);
		both.p_xrayEnergy.setValue(60.0f);
		for (int i = 0; i < 2; ++i)
		{
			both.m_meshMaterialParams[size_t(i)].setValue(std::string("H2O"));
			both.m_meshDensityParams[size_t(i)].setValue(1.0f);
		}
		auto b = run(both);
		ASSERT_TRUE(b);
		// Both balls fill the same space. Overlapping meshes are summed, not replaced by the later
		// one, so the reading doubles. Comparing with the single run instead of the closed form
		// cancels the error of the flat faces and allows 0.1 %.
		EXPECT_NEAR(pixel(*b, 0, 4, 4), 2.0 * pixel(*a, 0, 4, 4), 1e-3 * pixel(*a, 0, 4, 4));
	}

	TEST_F(SpectralXRaySimulationTest, WaterIsPureChannelZeroUnderTheDefaultSpectrum)
	{
		std::vector<float> energies, weights;
		ASSERT_TRUE(Spectral::loadXRaySpectrum(1.0f, 120.0f, 7.0f, energies, weights));
		// The calls have to keep this order: the spectrum fills energies and weights, and the
		// prefilter and the detector then change the same weights in place. Densities here are in
		// g/mm³, so aluminum's 2.7 g/cm³ is written 0.0027.
		ASSERT_TRUE(Spectral::applyPrefilter(energies, "Al", 5.0f, 0.0027f, weights));
		ASSERT_TRUE(Spectral::applyDetector(energies, "Cesium_Iodide", 1.0f, 0.00451f, true, weights));
		const auto c = Spectral::decomposeMuRho("H2O", "H2O", "Al", energies, weights);
		ASSERT_EQ(c.size(), 2u);
		// Expressed in the basis of water and aluminum, water is one part water and no aluminum
		// whatever the spectrum. A deviation would mean that the fit itself adds an error to every
		// water object.
		EXPECT_NEAR(c[0], 1.0f, 1e-4f);
		EXPECT_NEAR(c[1], 0.0f, 1e-4f);
	}

	TEST_F(SpectralXRaySimulationTest, PolychromaticWaterHardensTheBeam)
	{
		Mesh water = ball();
		// Starting at infinity lets the first density pass the comparison, so the loop needs no
		// special case.
		double previous = std::numeric_limits<double>::infinity();
		// Denser water stands for longer paths: rho L from 10 to 200 mm of water.
		for (float density : {0.25f, 0.5f, 1.0f, 2.5f, 5.0f})
		{
			SpectralXRaySimulation sim(nullptr, {&water});
			small(sim, 1, 9);
			sim.p_simulationMode.setValue(SpectralXRaySimulation::Polychromatic);
			sim.m_meshMaterialParams[0].setValue(std::string("H2O"));
			sim.m_meshDensityParams[0].setValue(density);
			auto result = run(sim);
			ASSERT_TRUE(result) << density;
			// The reading divided by density times the 40 mm path. A beam of one energy would give
			// the same quotient for all densities; here it must fall from step to step, because
			// low energies are absorbed first and the remaining beam is attenuated less.
			const double perLength = double(pixel(*result, 0, 4, 4)) / (40.0 * density);
			EXPECT_LT(perLength, previous) << density;
			previous = perLength;
			EXPECT_NEAR(pixel(*result, 0, 0, 0), 0.0f, 1e-6f) << "unattenuated corner";
		}
	}

	TEST_F(SpectralXRaySimulationTest, FailedRunKeepsTheLastResultAndItsWorkingFrames)
	{
		Mesh water = ball();
		SpectralXRaySimulation sim(nullptr, {&water});
		small(sim, 1, 9);
		sim.m_meshMaterialParams[0].setValue(std::string("H2O"));
		// The output is left in the simulation on purpose, so that the failing run below has an
		// earlier result it could destroy.
		sim.compute();
		ASSERT_EQ(sim.status(), Algorithm::Success);

		sim.m_meshMaterialParams[0].setValue(std::string("Unobtainium"));
		Log::Capture capture;
		sim.compute();
		EXPECT_EQ(sim.status(), Algorithm::Error);
		EXPECT_EQ(capture.count("Basis material decomposition of mesh failed"), 1u);
		// A successful run returns the preview to one pixel per frame, whereas a failed one leaves
		// its 9 x 9 working frames in place. Code that reads the preview cannot assume the idle
		// size after an error.
		EXPECT_EQ(sim.previewProjections().get(0)->descriptor().dimensions(), Eigen::Vector3i(9, 9, 1));

		auto kept = sim.takeOutput().extractFirst<SharedImageSet>();
		ASSERT_TRUE(kept) << "the first result survives the failed run";
		EXPECT_GT(pixel(*kept, 0, 4, 4), 0.5f);
		// The result was moved out two steps above and the failed run added none, so nothing may
		// be left.
		EXPECT_TRUE(sim.takeOutput().empty());
	}

	// A prefilter or detector layer without a table row would leave the spectrum unfiltered: the run
	// stops instead of simulating another spectrum than the one asked for.
	TEST_F(SpectralXRaySimulationTest, LayersThatCannotBeAppliedStopTheRun)
	{
		Mesh water = ball();
		for (bool detector : {false, true})
		{
			SpectralXRaySimulation sim(nullptr, {&water});
			small(sim, 1, 5);
			sim.p_simulationMode.setValue(SpectralXRaySimulation::Polychromatic);
			sim.m_meshMaterialParams[0].setValue(std::string("H2O"));
			if (detector)
				sim.p_detectorMaterial.setValue(SpectralXRaySimulation::DetectorMaterials(99));
			else
				sim.p_prefilterMaterial1.setValue(SpectralXRaySimulation::PrefilterMaterials(99));
			Log::Capture capture;
			sim.compute();
			EXPECT_EQ(sim.status(), Algorithm::Error) << detector;
			EXPECT_EQ(capture.count(detector ? "The detector response cannot be applied; the simulation is stopped."
			                                 : "The prefilter cannot be applied; the simulation is stopped."),
			          1u);
			EXPECT_TRUE(sim.takeOutput().empty());
		}
	}

	TEST_F(SpectralXRaySimulationTest, NoiseSeedFromTheConfigurationRepeatsTheNoise)
	{
		Mesh water = ball();
		SpectralXRaySimulation sim(nullptr, {&water});
		small(sim, 1, 9);
		sim.m_meshMaterialParams[0].setValue(std::string("H2O"));
		sim.p_xrayEnergy.setValue(60.0f);
		// Without the logarithm the pixels are intensities, so the noisy images are compared with
		// the clean one on the scale before conversion.
		sim.p_logConversion.setValue(false);
		auto clean = run(sim);
		ASSERT_TRUE(clean);
		// The seed is a listed setting, shown with the noise.
		Properties listed;
		sim.configuration(&listed);
		ASSERT_TRUE(listed.hasParam("noiseSeed"));
		// Only the noise keys are given. Material, energy and log conversion must keep their
		// values through configure(), or the comparison with the clean image would measure a
		// changed setting instead of noise.
		auto withSeed = [&](int seed) {
			Properties p;
			p.setParam("addNoise", true);
			p.setParam("photonsPerPixel", 100);
			p.setParam("noiseSeed", seed);
			sim.configure(&p);
			EXPECT_EQ(sim.p_noiseSeed.attribute("hidden"), "false");
			return run(sim);
		};
		auto first = withSeed(5), again = withSeed(5), other = withSeed(6);
		ASSERT_TRUE(first && again && other);
		int noisy = 0, repeated = 0, differ = 0;
		for (int y = 0; y < 9; ++y)
			for (int x = 0; x < 9; ++x)
			{
				noisy += pixel(*first, 0, x, y) != pixel(*clean, 0, x, y);
				repeated += pixel(*first, 0, x, y) == pixel(*again, 0, x, y);
				differ += pixel(*first, 0, x, y) != pixel(*other, 0, x, y);
			}
		// Of 81 pixels more than half must differ. Not all are required, as a noisy pixel may land
		// on the clean value, or on that of another seed, by chance. Equal seeds leave no such
		// room: all 81 have to repeat.
		EXPECT_GT(noisy, 40);
		EXPECT_EQ(repeated, 81);
		EXPECT_GT(differ, 40);
	}

	TEST_F(SpectralXRaySimulationTest, ATubeVoltageWithoutSpectrumNamesTheStoredOnes)
	{
		Mesh water = ball();
		SpectralXRaySimulation sim(nullptr, {&water});
		small(sim, 1, 5);
		sim.p_simulationMode.setValue(SpectralXRaySimulation::Polychromatic);
		sim.m_meshMaterialParams[0].setValue(std::string("H2O"));
		// 35 kV is inside the stored range but between two steps of 10 kV, so what is refused is
		// the missing spectrum and not a limit of the parameter. The tooltip already lists the
		// stored voltages before a run is tried.
		sim.p_tubeVoltage.setValue(35.0f);
		EXPECT_NE(sim.p_tubeVoltage.attribute("tooltip").find(Spectral::storedSpectraText()), std::string::npos);
		Log::Capture capture;
		sim.compute();
		EXPECT_EQ(sim.status(), Algorithm::Error);
		// The first error says what is wrong and which values work, in one line.
		std::vector<Log::Entry> errors;
		for (const auto& e : capture.entries())
			if (e.level == Log::Error)
				errors.push_back(e);
		// The first error is the one that counts, since errors that follow from it may come after.
		// It is required to exist before front() is called on the list.
		ASSERT_FALSE(errors.empty());
		EXPECT_EQ(errors.front().message.find('\n'), std::string::npos) << errors.front().message;
		EXPECT_NE(errors.front().message.find("No tube spectrum for 35 kV"), std::string::npos) << errors.front().message;
		EXPECT_NE(errors.front().message.find("30 to 250 kV in steps of 10 kV"), std::string::npos) << errors.front().message;
	}

	TEST_F(SpectralXRaySimulationTest, RunWithoutGeneratorFailsAndSaysWhy)
	{
		SpectralXRaySimulation sim(nullptr, {});
		small(sim, 2, 4);
		const auto before = sim.frameGeometry().size();
		ASSERT_EQ(sim.geometryAlgorithm()->clearGenerators(), Algorithm::Success);
		Log::Capture capture;
		// With no generator to produce records, the preview grows to 3 frames while the frame
		// geometry stays at 2. compute() has to notice this state and stop with an error, as there
		// is no valid geometry for the new frames.
		sim.p_frames.setValue(3);
		EXPECT_EQ(sim.previewProjections().size(), 3) << "the frames follow without a generator";
		EXPECT_EQ(sim.frameGeometry().size(), before) << "and the frame geometry stays";
		sim.compute();
		EXPECT_EQ(sim.status(), Algorithm::Error);
		EXPECT_FALSE(capture.entries("CT.SpectralXRaySimulation", Log::Error).empty());
		EXPECT_TRUE(sim.takeOutput().empty());
	}

	TEST_F(SpectralXRaySimulationTest, OpenMeshWarnsAndRuns)
	{
		Mesh closed = ball();
		Mesh open;
		open.setName("open");
		// All vertices are copied in their order, so the triangle indices of the closed ball stay
		// valid in the copy.
		for (const auto& v : closed.vertices())
			open.addVertex(v);
		// The bound t + 1 leaves out the last triangle. The missing face opens a hole, and its
		// edges then belong to a single triangle, so the mesh is no longer manifold.
		for (int t = 0; t + 1 < closed.numTriangles(); ++t)
			open.addTriangle(closed.triangles()[size_t(t)][0], closed.triangles()[size_t(t)][1], closed.triangles()[size_t(t)][2]);
		ASSERT_TRUE(closed.isManifold());
		ASSERT_FALSE(open.isManifold());
		SpectralXRaySimulation sim(nullptr, {&open});
		small(sim, 1, 5);
		Log::Capture capture;
		sim.compute();
		EXPECT_EQ(capture.count("Mesh open is not manifold, forward projection may not be valid."), 1u);
		// The open surface is reported, not refused: the run succeeds, and the warning names the
		// mesh so that it can be found among several.
		EXPECT_EQ(sim.status(), Algorithm::Success);
	}
}

namespace
{
	using namespace Kestrion;
	using namespace Kestrion::CT;

	// A CT volume is projected whatever element type holds its voxels: the water ball's line
	// integral comes out of each as out of the float volume. Integer types hold HU shifted by
	// 1024 (8-bit ones also scaled by 0.1), as scanners store them.
	TEST_F(SpectralXRaySimulationTest, EveryVoxelTypeReadsTheWaterBallsLineIntegral)
	{
		const double radius = 12.0;
		// The path is the 24 mm diameter, so the expected value is about 20.59 * 0.001018 * 24 =
		// 0.503.
		const double expected = muRhoWater(60.0f) * 0.001018 * 2.0 * radius;
		for (PixelType type : {PixelType::Byte, PixelType::UByte, PixelType::Short, PixelType::UShort, PixelType::Int, PixelType::UInt, PixelType::Float,
				 PixelType::Double, PixelType::HFloat})
		{
			SCOPED_TRACE(std::string(pixelTypeName(type)));
			ImageDescriptor d(type, 32, 32, 32, 1);
			// The shift makes -1000 HU storable in unsigned types: water becomes 1024 and air 24.
			// One-byte types need the factor 0.1 as well, giving 102.4 and 2.4, which stay below
			// the signed limit of 127 once rounded.
			d.shift = isIntegerPixelType(type) ? 1024.0 : 0.0;
			d.scale = pixelTypeSize(type) == 1 ? 0.1 : 1.0;
			auto image = TestSupport::makeImage(d, [&](int x, int y, int z, int) {
				// 15.5 is the middle of the indices 0 to 31, so the ball's centre lies between
				// voxels and matches the centre of the volume.
				const double hu = (Eigen::Vector3d(x, y, z) - Eigen::Vector3d::Constant(15.5)).norm() < radius ? 0.0 : -1000.0;
				return d.originalToStorage(hu);
			});
			auto ct = std::make_unique<SharedImageSet>(std::move(image));
			ct->setModality(Data::Modality::CT);
			SpectralXRaySimulation sim(ct.get(), {});
			small(sim, 1, 17);
			// Narrower than the 100 mm set by small(). With the default distances the
			// magnification is 1200 / 500 = 2.4, so the corner pixel looks about 28.2 / 2.4 = 11.8
			// mm off the axis in both directions. That ray misses the 12 mm ball but still crosses
			// the 32 mm volume, so stored air is really tested; at 100 mm it would pass beside the
			// volume.
			sim.p_detectorSizeX.setValue(60.0f);
			sim.p_detectorSizeY.setValue(60.0f);
			sim.p_xrayEnergy.setValue(60.0f);
			auto result = run(sim);
			ASSERT_TRUE(result);
			// 8-bit storage rounds water to within 10 HU and air to within 10 HU of -1000.
			const double tolerance = pixelTypeSize(type) == 1 ? 0.03 : 0.01;
			EXPECT_NEAR(pixel(*result, 0, 8, 8), expected, tolerance * expected);
			EXPECT_LT(std::abs(pixel(*result, 0, 0, 0)), 0.02 * expected) << "air only";
			// Other element types may be converted for projection, but not in the caller's image.
			EXPECT_EQ(ct->get(0)->descriptor().pixelType, type) << "the input stays as it was";
		}
	}
}

namespace
{
	using namespace Kestrion;
	using namespace Kestrion::CT;

	// Physical quantities outside their hard limits are named before anything is made, also by
	// compute for callers that run it directly.
	TEST_F(SpectralXRaySimulationTest, SettingsOutsideTheirLimitsAreRefusedByName)
	{
		Mesh water = ball();
		struct Case
		{
			const char* key;
			const char* text;
			const char* problem;
		};
		// Texts and the start of the expected message. The limits differ in kind: a prefilter may
		// have thickness 0, which is no filter, while detector thickness, detector size and energy
		// resolution must be above 0. Not-a-number has a message of its own, because comparisons
		// with it are false and a plain range test could let it through.
		const Case cases[] = {
			{"prefilterThickness0", "-5", "prefilterThickness0 = -5: must be at least 0"},
			{"prefilterThickness0", "nan", "prefilterThickness0 = nan: is not a number"},
			{"prefilterThickness1", "-0.5", "prefilterThickness1 = -0.5: must be at least 0"},
			{"detectorThickness", "nan", "detectorThickness = nan: is not a number"},
			{"detectorThickness", "0", "detectorThickness = 0: must be greater than 0"},
			{"detectorSizeX", "0", "detectorSizeX = 0: must be greater than 0"},
			{"tubeVoltage", "1000", "tubeVoltage = 1000: must be within [10"},
			{"xrayEnergy", "nan", "xrayEnergy = nan: is not a number"},
			{"energyResolution", "0", "energyResolution = 0: must be greater than 0"},
			{"frames", "0", "frames = 0: must be at least 1"},
			{"width", "-3", "width = -3: must be at least 1"},
			{"meshDensity0", "-1", "meshDensity0 = -1: must be at least 0"},
		};
		for (const Case& c : cases)
		{
			SpectralXRaySimulation sim(nullptr, {&water});
			small(sim, 1, 5);
			// The starting state has to be free of problems, so that the one found below comes
			// from the key under test.
			ASSERT_FALSE(sim.settingsProblem()) << *sim.settingsProblem();
			Properties given;
			// The value goes in as text and through configure(), the way a stored configuration
			// arrives. The simulation stays monochromatic, so limits are also enforced for tube
			// and detector settings which that mode hides.
			given.setParamText(c.key, c.text);
			sim.configure(&given);
			const auto problem = sim.settingsProblem();
			ASSERT_TRUE(problem) << c.key;
			EXPECT_EQ(problem->rfind(c.problem, 0), 0u) << *problem;
			Log::Capture capture;
			sim.compute();
			// Unusable marks settings refused before the run, in contrast to Error, which the
			// tests of failing runs expect. The logged message is the very text settingsProblem()
			// returns, and it appears once.
			EXPECT_EQ(sim.status(), Algorithm::Unusable) << c.key;
			EXPECT_EQ(capture.count(*problem), 1u) << c.key;
			EXPECT_TRUE(sim.takeOutput().empty()) << c.key;
		}
	}

	// A spectrum of which no photon reaches the detector, or is detected, would give 0 / 0 in
	// every pixel: the run stops and says which layer took every photon, not that a mesh failed.
	TEST_F(SpectralXRaySimulationTest, ASpectrumWithoutPhotonsStopsTheRunNamingTheLayer)
	{
		Mesh water = ball();
		auto ct = SimulationTest::volume(16, [](const Eigen::Vector3d& p) { return p.norm() < 5.0 ? 0.0 : -1000.0; });
		struct Case
		{
			const char* key;
			float thickness;
			const char* message;
		};
		const Case cases[] = {
			{"prefilterThickness0", 1e5f, "prefilterThickness0 = 1e+05: Aluminum of that thickness absorbs every photon of the tube's spectrum"},
			{"prefilterThickness1", 1e5f, "prefilterThickness1 = 1e+05: Aluminum of that thickness absorbs every photon of the tube's spectrum"},
			{"detectorThickness", 1e-30f, "detectorThickness = 1e-30: a Cesium Iodide layer of that thickness detects no photon of the spectrum"},
		};
		// Each layer is tried with the volume alone and with a mesh added. The mesh path matters
		// because its basis decomposition weighs by the spectrum and would otherwise be the first
		// place to fail, with a message that blames the mesh.
		for (const Case& c : cases)
			for (bool withMesh : {false, true})
			{
				SpectralXRaySimulation sim(ct.get(), withMesh ? std::vector<Mesh*>{&water} : std::vector<Mesh*>{});
				small(sim, 1, 5);
				sim.p_simulationMode.setValue(SpectralXRaySimulation::Polychromatic);
				// The second prefilter gets its material explicitly; the first case relies on
				// aluminum being the default of the first prefilter.
				if (std::string(c.key) == "prefilterThickness1")
					sim.p_prefilterMaterial1.setValue(SpectralXRaySimulation::PrefilterAluminum);
				Properties given;
				given.setParam(c.key, c.thickness);
				sim.configure(&given);
				// These thicknesses are within their limits, so the check of the settings passes.
				// What is wrong shows only once the layer has been applied to the spectrum, which
				// is why the status below is Error and not Unusable.
				ASSERT_FALSE(sim.settingsProblem()) << *sim.settingsProblem();
				Log::Capture capture;
				sim.compute();
				EXPECT_EQ(sim.status(), Algorithm::Error) << c.key;
				const auto errors = capture.entries("CT.SpectralXRaySimulation", Log::Error);
				// Exactly one error: the run has to stop at the layer, without a trail of later
				// failures behind it.
				ASSERT_EQ(errors.size(), 1u) << c.key << " " << withMesh;
				EXPECT_EQ(errors[0].message.rfind(c.message, 0), 0u) << errors[0].message;
				EXPECT_EQ(capture.count("Basis material decomposition of mesh failed"), 0u);
				EXPECT_TRUE(sim.takeOutput().empty());
			}
	}

	// Frame counts beyond memory are refused with the size; reading them allocates nothing.
	TEST_F(SpectralXRaySimulationTest, FramesBeyondMemoryAreRefusedBeforeAnyIsMade)
	{
		Mesh water = ball();
		// A detector of 512 x 512 float pixels would need about 10^15 bytes for a billion frames.
		// With a side of 1 the pixels alone take only 4 GB, so this case also needs the cost of
		// the frames themselves to be counted.
		for (int side : {1, 512})
		{
			SpectralXRaySimulation sim(nullptr, {&water});
			small(sim, 2, side);
			const int previewFrames = sim.previewProjections().size();
			Properties given;
			given.setParam("frames", 1000000000);
			sim.configure(&given);
			// The preview normally follows the frame count at once. Here it has to keep its 2
			// frames, as making a billion one-pixel frames for it would exhaust memory before
			// compute() could refuse.
			EXPECT_EQ(sim.previewProjections().size(), previewFrames) << "the preview keeps its frames";
			Log::Capture capture;
			sim.compute();
			EXPECT_EQ(sim.status(), Algorithm::Unusable);
			const auto errors = capture.entries("CT.SpectralXRaySimulation", Log::Error);
			ASSERT_EQ(errors.size(), 1u);
			const std::string size = std::to_string(side);
			EXPECT_EQ(errors[0].message.rfind("A projection set of " + size + " x " + size + " x 1000000000 pixels needs ", 0), 0u) << errors[0].message;
			EXPECT_TRUE(sim.takeOutput().empty());
		}
	}
}

namespace
{
	using namespace Kestrion;
	using namespace Kestrion::CT;

	// A child of the test below: the Python plug-in starts Debian's Python, the stand-in spectrum
	// package is put on its path when the parent names its folder, and a polychromatic run of a
	// water ball goes at 120 kV (stored), 125 kV (not stored) and 130 kV (stored).
	TEST_F(SpectralXRaySimulationTest, DISABLED_TubeVoltageRunsInAPythonChild)
	{
		{
			// The environment is chosen before the plug-in is loaded, because loading it starts
			// the interpreter. The inner scope ends the settings object before that happens.
			PythonSettings settings;
			settings.activeEnvironment.setValue(std::string("/usr/lib/x86_64-linux-gnu/libpython3.11.so.1"));
		}
		PluginLoader loader;
		loader.addBuiltIn("Kestrion.Python", std::make_unique<PythonPlugin>());
		PythonPlugin* python = nullptr;
		for (const auto& record : PluginManager::get())
			if ((python = dynamic_cast<PythonPlugin*>(record.plugin)))
				break;
		// Reported before the early return, so the parent can tell a missing interpreter from a
		// failed simulation: the child itself ends normally in both cases.
		Kestrion::Test::report("running", python && python->isInterpreterRunning() ? "yes" : "no");
		if (!python || !python->isInterpreterRunning())
			return;
		if (const char* folder = std::getenv("KESTRION_TEST_MODULE_FOLDER"))
			python->interpreter()->execute("import sys\nsys.path.insert(0, '" + std::string(folder) + "')\n");
		Kestrion::Test::reportLog();
		Mesh water = ball(12.0);
		for (float kV : {120.0f, 125.0f, 130.0f})
		{
			SpectralXRaySimulation sim(nullptr, {&water});
			small(sim, 1, 9);
			sim.p_simulationMode.setValue(SpectralXRaySimulation::Polychromatic);
			sim.m_meshMaterialParams[0].setValue(std::string("H2O"));
			sim.p_tubeVoltage.setValue(kV);
			auto result = run(sim);
			const std::string key = "kV" + Spectral::shortNumberText(kV);
			// A run without a result reports its status as text, so the parent can tell a refusal
			// from a number by the first word. Keys read kV120, kV125 and kV130.
			Kestrion::Test::report(key, result ? std::to_string(pixel(*result, 0, 4, 4)) : "status " + std::to_string(int(sim.status())));
		}
	}

	// One way of running the child: a name for the trace and whether the folder with the spectrum
	// package is passed on to it.
	struct VoltageRoad
	{
		const char* name;
		bool module;
	};

	// A tube voltage without a stored spectrum runs when the environment has a spectrum package, and
	// is refused naming the stored voltages (and the package's absence, without a traceback) when
	// it has none.
	TEST(SpectralXRaySimulationProcess, TubeVoltageWithAndWithoutASpectrumGenerator)
	{
		for (const VoltageRoad road : {VoltageRoad{"stand-in spectrum package", true}, VoltageRoad{"no spectrum package", false}})
		{
			SCOPED_TRACE(road.name);
			// A settings folder of its own keeps the child's choice of Python environment out of
			// the user's settings and out of the other pass.
			Kestrion::Test::TempFolder settings, modules;
			std::filesystem::copy_file(std::string(Kestrion::Test::spectrumModuleFolder()) + "/spekpy.py", modules / "spekpy.py");
			auto env = Kestrion::Test::shallowLeakCheck();
			env["KESTRION_SETTINGS_DIR"] = settings.path();
			// The module file is copied in both passes; this variable is the sole difference
			// between them, so a different outcome at 125 kV can only come from the package being
			// reachable.
			if (road.module)
				env["KESTRION_TEST_MODULE_FOLDER"] = modules.path();
			// The child test carries the DISABLED_ prefix to stay out of ordinary runs. The filter
			// alone would still skip it, so the first argument is needed too.
			auto child = Kestrion::Test::runScenario("simulationChild", env,
				{"--gtest_also_run_disabled_tests", "--gtest_filter=SpectralXRaySimulationTest.DISABLED_TubeVoltageRunsInAPythonChild"});
			ASSERT_EQ(child.exitCode, 0) << child.output;
			ASSERT_EQ(child.values["running"], "yes") << child.output;
			// A water ball attenuates a harder beam less: the line integral falls with the voltage.
			const double at120 = std::stod(child.values["kV120"]), at130 = std::stod(child.values["kV130"]);
			EXPECT_GT(at120, at130);
			if (road.module)
			{
				// Checked before std::stod, which throws on a text such as "status 3" and would
				// hide the child's output.
				ASSERT_EQ(child.values["kV125"].rfind("status", 0), std::string::npos) << child.output;
				const double at125 = std::stod(child.values["kV125"]);
				EXPECT_LT(at125, at120);
				EXPECT_GT(at125, at130);
			}
			else
			{
				EXPECT_EQ(child.values["kV125"], "status " + std::to_string(int(Algorithm::Error)));
				bool named = false, traceback = false;
				for (const auto& line : child.log)
				{
					// All parts must stand in the same log line: the refused voltage, the stored
					// ones and the missing module. Spread over several entries they would not
					// count, since a user may see just the first.
					named = named || (line.rfind("4|CT.SpectralXRaySimulation|No tube spectrum for 125 kV", 0) == 0 && line.find("30 to 250 kV in steps of 10 kV") != std::string::npos &&
					                     line.find("No module named 'spekpy'") != std::string::npos);
					traceback = traceback || line.find("Traceback") != std::string::npos;
				}
				EXPECT_TRUE(named) << child.output;
				EXPECT_FALSE(traceback) << child.output;
			}
		}
	}
}

namespace
{
	using namespace Kestrion;
	using namespace Kestrion::CT;

	// One run of the opaque ball. With log set the pixels are line integrals, bounded from above;
	// without it they are intensities, bounded from below.
	struct OpaqueCase
	{
		const char* name;
		SpectralXRaySimulation::SimulationMode mode;
		bool log;
	};

	// A lead ball of 20 mm absorbs every photon along its central rays: they end at the stated
	// largest line integral (intensity 1e-12), never at +inf, while rays beside it stay exact.
	TEST_F(SpectralXRaySimulationTest, OpaqueObjectsEndAtTheLargestLineIntegral)
	{
		Mesh lead = ball(10.0, "lead");
		for (const OpaqueCase& c : {OpaqueCase{"monochromatic", SpectralXRaySimulation::Monochromatic, true},
				 OpaqueCase{"polychromatic", SpectralXRaySimulation::Polychromatic, true}, OpaqueCase{"intensities", SpectralXRaySimulation::Monochromatic, false}})
		{
			SCOPED_TRACE(c.name);
			SpectralXRaySimulation sim(nullptr, {&lead});
			small(sim, 1, 17);
			sim.p_simulationMode.setValue(c.mode);
			sim.p_logConversion.setValue(c.log);
			sim.p_xrayEnergy.setValue(60.0f);
			sim.m_meshMaterialParams[0].setValue(std::string("Pb"));
			// At this density and 20 mm of path the transmitted fraction is too small for a float
			// and becomes 0, whose logarithm is infinite. The floor of 1e-12 turns that into
			// -ln(1e-12), about 27.6.
			sim.m_meshDensityParams[0].setValue(11.35f);
			auto result = run(sim);
			ASSERT_TRUE(result);
			int bounded = 0;
			for (int y = 0; y < 17; ++y)
				for (int x = 0; x < 17; ++x)
				{
					const float v = pixel(*result, 0, x, y);
					ASSERT_TRUE(std::isfinite(v)) << x << "," << y;
					if (c.log)
					{
						// The limit is checked for every pixel, with a margin for float rounding.
						// Pixels that sit at the limit are counted as well, because the bound
						// alone would also hold for an image in which the ball left no trace.
						EXPECT_LE(v, Spectral::k_largestLineIntegral * (1.0 + 1e-6));
						bounded += v > Spectral::k_largestLineIntegral * (1.0 - 1e-5);
					}
					else
					{
						EXPECT_GE(v, Spectral::k_smallestIntensity * (1.0f - 1e-6f));
						bounded += v < Spectral::k_smallestIntensity * (1.0f + 1e-5f);
					}
				}
			EXPECT_GT(bounded, 0);
			// The corner ray meets no lead, so it reads 0 as a line integral or 1 as an intensity.
			// The floor may not shift such unattenuated values.
			EXPECT_NEAR(pixel(*result, 0, 0, 0), c.log ? 0.0 : 1.0, 1e-6) << "a ray beside the ball";
		}
	}

	// A CT volume of values within [0, 1] cannot hold HU: the run says so (and which tool makes
	// HU of it), and still runs; a volume in HU gives no such warning.
	TEST_F(SpectralXRaySimulationTest, AVolumeOfValuesThatCannotBeHUIsNamed)
	{
		for (bool hu : {false, true})
		{
			SCOPED_TRACE(hu ? "HU" : "0 to 1");
			// The same ball in two scales: 0 and -1000 as HU, or 1 and 0 as plain fractions. Only
			// the value range differs between the passes, so the warning must come from the
			// values.
			auto ct = SimulationTest::volume(16, [hu](const Eigen::Vector3d& p) { return p.norm() < 5.0 ? (hu ? 0.0 : 1.0) : (hu ? -1000.0 : 0.0); });
			SpectralXRaySimulation sim(ct.get(), {});
			small(sim, 1, 5);
			Log::Capture capture;
			// The warning does not stop the run, so a result is required in both passes.
			ASSERT_TRUE(run(sim));
			size_t warned = 0;
			// A warning counts only if it starts with the finding and also names the HUCalibration
			// tool. One is expected for the plain values and none for HU.
			for (const auto& e : capture.entries("CT.SpectralXRaySimulation", Log::Warning))
				warned += e.message.rfind("The CT volume's values lie within [0, 1], which cannot be Hounsfield units", 0) == 0 &&
				          e.message.find("HUCalibration") != std::string::npos;
			EXPECT_EQ(warned, hu ? 0u : 1u);
		}
	}
}
