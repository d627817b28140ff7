// Every setting an algorithm lists can be given back on the command line: each key of the
// configuration of every algorithm of the CT factory, made on small inputs, is given through the
// --set path with its default value and must be accepted and written back unchanged.
#include "host/app/SettingsListing.h"

#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "host/lib/MemImage.h"
#include "frame/CTAlgorithmFactory.h"
#include "host/core/Log.h"
#include "host/core/PropertiesIO.h"
#include "host/core/SettingLimits.h"
#include "host/lib/Algorithm.h"
#include "host/lib/Mesh.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/SimilarityMeasureWrapper.h"
#include "registration/Gl2D3DRegistration.h"
#include "registration/Mesh2D3DRegistrationAlgorithm.h"
#include "registration/XRay2D3DRegistrationAlgorithm.h"
#include "tests/support/GlContext.h"
#include "tests/support/Meshes.h"
#include "tests/support/ShaderRepository.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace
{
	using namespace Kestrion;

	/// Keys whose value is refused or changed when given back, in subsystems mended elsewhere:
	/// reported, not failed, until they are.
	/// Each is an algorithm and the path (or the start of the paths) of its keys.
	const std::vector<std::pair<std::string, std::string>> kKnownElsewhere = {};

	bool knownElsewhere(const std::string& id, const std::string& path)
	{
		for (const auto& [algorithm, start] : kKnownElsewhere)
			if (algorithm == id && path.rfind(start, 0) == 0)
				return true;
		return false;
	}

	/// The inputs algorithms are tried on: a 16^3 phantom, a small scan of it, a mesh.
	class SettingsRoundTrip : public testing::Test
	{
	protected:
		static void SetUpTestSuite()
		{
			if (!Kestrion::Test::glContext())
				return;
			// The simulation renders with the plug-in's shaders, which the program's plug-in loads.
			s_shaders = new Kestrion::Test::ShaderRepository();
			s_factory = new CT::CTAlgorithmFactory();
			DataList none;
			auto phantom = s_factory->instantiateAlgorithm("CT.SheppLogan", none);
			Properties p;
			p.setParam("dim", 16);
			p.setParam("type", 5126);
			phantom->configure(&p);
			phantom->compute();
			auto volumes = phantom->takeOutput().release();
			ASSERT_FALSE(volumes.empty());
			s_volume = dynamic_cast<SharedImageSet*>(volumes.front().release());
			ASSERT_TRUE(s_volume);
			DataList volumeList{s_volume};
			auto simulation = s_factory->instantiateAlgorithm("CT.ConeBeamSimulation", volumeList);
			ASSERT_TRUE(simulation);
			Properties q;
			q.setParam("geometryPreset", 1);
			q.setParam("frames", 6);
			q.setParam("width", 24);
			q.setParam("height", 24);
			q.setParam("projType", 1);
			simulation->configure(&q);
			simulation->compute();
			auto scans = simulation->takeOutput().release();
			ASSERT_FALSE(scans.empty());
			s_scan = dynamic_cast<SharedImageSet*>(scans.front().release());
			ASSERT_TRUE(s_scan && CT::Utils::isConeBeamData(*s_scan));
		}
		static void TearDownTestSuite()
		{
			delete s_scan;
			delete s_volume;
			delete s_factory;
			delete s_shaders;
			s_shaders = nullptr;
			s_scan = nullptr;
			s_volume = nullptr;
			s_factory = nullptr;
		}
		void SetUp() override
		{
			if (!s_factory)
				GTEST_SKIP() << "no GL context";
		}

		/// Fresh copies of the inputs, so that no algorithm sees what another made of them.
		/// A scan as line integrals, the same with the unattenuated intensity known (as raw
		/// intensities are), a second scan, two shots without cone-beam geometry.
		struct Inputs
		{
			std::unique_ptr<SharedImageSet> volume, scan, rawScan, otherScan, shots;
			std::unique_ptr<Mesh> mesh;
		};
		static Inputs copies()
		{
			Inputs in;
			in.volume = s_volume->clone();
			in.scan = s_scan->clone();
			in.rawScan = s_scan->clone();
			CT::ConeBeamMetadata::get(*in.rawScan)->p_i0.setValue(1000.0);
			in.otherScan = s_scan->clone();
			in.shots = std::make_unique<SharedImageSet>();
			for (int i = 0; i < 2; ++i)
				in.shots->add(std::make_unique<TypedImage<float>>(24, 24));
			in.shots->setModality(Data::Modality::Xray);
			in.mesh = std::make_unique<Mesh>(TestSupport::box(Eigen::Vector3d(-4, -4, -4), Eigen::Vector3d(4, 4, 4)));
			return in;
		}
		/// The lists tried, in this order: the first one the algorithm takes is used.
		static std::vector<DataList> candidates(const Inputs& in)
		{
			return {{}, {in.volume.get()}, {in.scan.get()}, {in.rawScan.get()}, {in.volume.get(), in.scan.get()}, {in.volume.get(), in.rawScan.get()},
				{in.scan.get(), in.otherScan.get()}, {in.shots.get()}, {in.volume.get(), in.shots.get()}, {in.mesh.get()}, {in.mesh.get(), in.scan.get()}, {in.volume.get(), in.mesh.get()}};
		}

		static CT::CTAlgorithmFactory* s_factory;
		static Kestrion::Test::ShaderRepository* s_shaders;
		static SharedImageSet* s_volume;
		static SharedImageSet* s_scan;
	};
	CT::CTAlgorithmFactory* SettingsRoundTrip::s_factory = nullptr;
	Kestrion::Test::ShaderRepository* SettingsRoundTrip::s_shaders = nullptr;
	SharedImageSet* SettingsRoundTrip::s_volume = nullptr;
	SharedImageSet* SettingsRoundTrip::s_scan = nullptr;

	/// Text of every entry by path; null entries as "(null)".
	std::map<std::string, std::string> texts(const Properties& configuration)
	{
		std::map<std::string, std::string> out;
		for (const auto& s : App::settingEntries(configuration))
			out.emplace(s.path, s.entry->null ? "(null)" : s.entry->text);
		return out;
	}

	TEST_F(SettingsRoundTrip, EveryListedKeyIsTakenBackWithItsDefault)
	{
		std::vector<std::string> skipped, faults, known;
		auto descriptors = s_factory->algorithmDescriptors();
		for (const auto* d : s_factory->runnableDescriptors())
			descriptors.push_back(d);
		for (const auto* descriptor : descriptors)
		{
			const Inputs in = copies();
			std::unique_ptr<Algorithm> algorithm;
			for (const DataList& list : candidates(in))
				if (descriptor->compatible(list) && (algorithm = descriptor->create(list)))
					break;
			if (!algorithm)
			{
				skipped.push_back(descriptor->id + ": " + s_factory->refusalReason(*descriptor, DataList{in.volume.get(), in.rawScan.get()}));
				continue;
			}
			Properties configuration;
			algorithm->configuration(&configuration);
			EXPECT_EQ(App::settingsListing(configuration).empty(), App::settingEntries(configuration).empty()) << descriptor->id;
			struct Setting
			{
				std::string path, text;
			};
			std::vector<Setting> settings;
			std::set<std::string> seen;
			for (const auto& s : App::settingEntries(configuration))
				// A path that names an earlier block of the same name is not one a user can reach;
				// nor can a null value be given as text.
				if (seen.insert(s.path).second && !s.entry->null)
					settings.push_back({s.path, s.entry->text});
			auto was = texts(configuration);
			std::printf("[ checked  ] %s: %zu settings\n", descriptor->id.c_str(), settings.size());
			for (const auto& setting : settings)
			{
				Properties given;
				const auto problem = App::gatherSettings(*algorithm, descriptor->id, "", {{setting.path, setting.text}}, given);
				std::string fault;
				if (problem)
					fault = "refused: " + *problem;
				else
				{
					algorithm->configure(&given);
					Properties after;
					algorithm->configuration(&after);
					const auto now = texts(after);
					if (!now.count(setting.path))
						fault = "gone from the configuration once given";
					else if (now.at(setting.path) != setting.text)
						fault = "written back as '" + now.at(setting.path) + "' instead of '" + setting.text + "'";
					else if (was != now)
						for (const auto& [path, text] : was)
							if (!now.count(path) || now.at(path) != text)
							{
								fault = "changes " + path + " from '" + text + "' to '" + (now.count(path) ? now.at(path) : "(gone)") + "'";
								break;
							}
				}
				if (fault.empty())
					continue;
				const std::string line = descriptor->id + " " + setting.path + "=" + setting.text + ": " + fault;
				(knownElsewhere(descriptor->id, setting.path) ? known : faults).push_back(line);
				// Later keys are checked against the configuration as it is now.
				Properties now;
				algorithm->configuration(&now);
				was = texts(now);
			}
		}
		for (const auto& s : skipped)
			std::printf("[ skipped  ] %s\n", s.c_str());
		for (const auto& k : known)
			std::printf("[ known    ] %s\n", k.c_str());
		for (const auto& f : faults)
			ADD_FAILURE() << f;
	}

	/// The algorithm of that id made on the first candidate list it takes.
	std::unique_ptr<Algorithm> make(const CT::CTAlgorithmFactory& factory, const std::string& id, const std::vector<DataList>& lists)
	{
		for (const DataList& list : lists)
			if (auto algorithm = factory.instantiateAlgorithm(id, list))
				return algorithm;
		return nullptr;
	}

	/// The first setting of the configuration whose choices hold a choice of that name.
	std::string pathOfChoice(const Properties& configuration, const std::string& name)
	{
		for (const auto& s : App::settingEntries(configuration))
			for (const auto& c : App::choicesOf(*s.entry))
				if (c.name == name)
					return s.path;
		return {};
	}

	struct GivenCase
	{
		const char* algorithm;
		/// A choice the setting offers, to find it by; empty for `key` as given.
		const char* choice;
		const char* key;
		const char* text;
		/// The number stored, or empty when the value is refused.
		const char* stored;
		/// What the refusal says.
		const char* reason;
	};

	TEST_F(SettingsRoundTrip, ChoicesAreGivenByNumberOrByName)
	{
		const GivenCase cases[] = {
			// The similarity measure's modes keep their numbers, 2 and 3.
			{"CT.XRay2D3DRegistration", "LNCC", nullptr, "2", "2", ""},
			{"CT.XRay2D3DRegistration", "LNCC", nullptr, "3", "3", ""},
			{"CT.XRay2D3DRegistration", "LNCC", nullptr, "ncc", "2", ""},
			{"CT.XRay2D3DRegistration", "LNCC", nullptr, "0", "", "the choices are 2 NCC, 3 LNCC"},
			{"CT.XRay2D3DRegistration", "LNCC", nullptr, "1", "", "the choices are 2 NCC, 3 LNCC"},
			{"CT.SpectralXRaySimulation", nullptr, "simulationMode", "Polychromatic", "0", ""},
			{"CT.SpectralXRaySimulation", nullptr, "simulationMode", "monochromatic", "1", ""},
			{"CT.SpectralXRaySimulation", nullptr, "detectorMaterial", "cesium-iodide", "7", ""},
			{"CT.SpectralXRaySimulation", nullptr, "simulationMode", "2", "", "the choices are 0 Polychromatic, 1 Monochromatic"},
			{"CT.SpectralXRaySimulation", nullptr, "simulationMode", "Spectral", "", "the choices are 0 Polychromatic, 1 Monochromatic"},
			{"CT.SpectralXRaySimulation", nullptr, "frames", "many", "", "invalid value 'many'"},
			// The self-calibration's moving parameters, by index; its direction follows the mode.
			{"CT.GeometrySelfCalibration", nullptr, "Optimizer/selection", "4 6 15", "4 6 15", ""},
			{"CT.GeometrySelfCalibration", nullptr, "Optimizer/minimize", "0", "", "has no setting"},
			// The registrations always maximise their similarity.
			{"CT.Gl2D3DRegistration", nullptr, "Optimizer/minimize", "0", "", "has no setting"},
			{"CT.XRay2D3DRegistration", nullptr, "NestedGl2D3DRegistration/Optimizer/minimize", "0", "", "has no setting"},
			// A cropping is written only once set, and can be given before.
			{"CT.ProjectionPreProcessing", nullptr, "loadCropping", "2 3 4 5", "2 3 4 5", ""},
			{"CT.ProjectionPreProcessing", nullptr, "loadCropping", "2 3", "", "invalid value"},
		};
		for (const auto& c : cases)
		{
			SCOPED_TRACE(std::string(c.algorithm) + " " + (c.key ? c.key : c.choice) + "=" + c.text);
			const Inputs in = copies();
			auto algorithm = make(*s_factory, c.algorithm, candidates(in));
			ASSERT_TRUE(algorithm);
			Properties configuration;
			algorithm->configuration(&configuration);
			const std::string path = c.key ? std::string(c.key) : pathOfChoice(configuration, c.choice);
			ASSERT_FALSE(path.empty()) << "no setting offers " << c.choice;
			Properties given;
			const auto problem = App::gatherSettings(*algorithm, c.algorithm, "", {{path, c.text}}, given);
			if (!*c.stored)
			{
				ASSERT_TRUE(problem);
				EXPECT_NE(problem->find("'" + path + "'"), std::string::npos) << *problem;
				EXPECT_NE(problem->find(c.reason), std::string::npos) << *problem;
				continue;
			}
			ASSERT_FALSE(problem) << *problem;
			algorithm->configure(&given);
			Properties after;
			algorithm->configuration(&after);
			EXPECT_EQ(texts(after)[path], c.stored);
		}
	}

	/// The optimiser a registration's run uses: its own, or that of its full-resolution level,
	/// which every level of the multi-level registrations runs with.
	const Optimizer* runningOptimizer(Algorithm& algorithm)
	{
		if (auto* gpu = dynamic_cast<CT::Gl2D3DRegistration*>(&algorithm))
			return gpu->optimizer().get();
		CT::XRay2D3DRegistrationAlgorithm* xray = dynamic_cast<CT::XRay2D3DRegistrationAlgorithm*>(&algorithm);
		if (auto* mesh = dynamic_cast<CT::Mesh2D3DRegistrationAlgorithm*>(&algorithm))
			xray = &mesh->registration();
		return xray && xray->nestedRegAlg(0) ? xray->nestedRegAlg(0)->optimizer().get() : nullptr;
	}

	// The optimiser's stopping tolerance, first step and evaluation cap of every registration are
	// listed and given like any setting, before a run has built the optimiser, and the run uses
	// them: a cap of 3 ends each of its optimisations after at most 3 evaluations.
	TEST_F(SettingsRoundTrip, RegistrationOptimiserSettingsReachTheRun)
	{
		const struct
		{
			const char* algorithm;
			const char* block;
		} cases[] = {
			{"CT.Gl2D3DRegistration", "Optimizer/"},
			{"CT.XRay2D3DRegistration", "NestedGl2D3DRegistration/Optimizer/"},
			{"CT.Eos2D3DRegistration", "NestedGl2D3DRegistration/Optimizer/"},
			{"CT.Mesh2D3DRegistration", "NestedGl2D3DRegistration/Optimizer/"},
		};
		for (const auto& c : cases)
		{
			SCOPED_TRACE(c.algorithm);
			const Inputs in = copies();
			auto algorithm = make(*s_factory, c.algorithm, candidates(in));
			ASSERT_TRUE(algorithm);
			Properties configuration;
			algorithm->configuration(&configuration);
			const std::string listing = App::settingsListing(configuration);
			const std::string block = c.block;
			for (const char* key : {"tolerance", "initialStep", "maxEvaluations"})
				EXPECT_NE(listing.find(block + key), std::string::npos) << key << " not listed in\n" << listing;
			Properties only;
			const auto problem = App::gatherSettings(*algorithm, c.algorithm, "", {{block + "tolerance", "0.001"}, {block + "initialStep", "2.5"}, {block + "maxEvaluations", "3"}}, only);
			ASSERT_FALSE(problem) << *problem;
			algorithm->configure(&only);
			Properties after;
			algorithm->configuration(&after);
			EXPECT_EQ(texts(after)[block + "tolerance"], "0.001");
			EXPECT_EQ(texts(after)[block + "maxEvaluations"], "3");
			const Optimizer* optimizer = runningOptimizer(*algorithm);
			ASSERT_TRUE(optimizer);
			EXPECT_EQ(optimizer->tolerance(), 0.001);
			EXPECT_EQ(optimizer->initialStep(), 2.5);
			algorithm->compute();
			ASSERT_EQ(runningOptimizer(*algorithm), optimizer) << "the run built another optimiser";
			EXPECT_GE(optimizer->evaluations(), 1);
			EXPECT_LE(optimizer->evaluations(), 3);
		}
	}

	TEST_F(SettingsRoundTrip, ChoicesAreGivenByNameInAConfigurationFile)
	{
		const Inputs in = copies();
		auto algorithm = make(*s_factory, "CT.SpectralXRaySimulation", candidates(in));
		ASSERT_TRUE(algorithm);
		Properties file;
		file.setParam("simulationMode", std::string("Polychromatic"));
		file.setParam("detectorMaterial", std::string("Sodium Iodide"));
		const std::string path = testing::TempDir() + "/choices-by-name.xml";
		std::string error;
		ASSERT_TRUE(PropertiesIO::saveToFile(file, path, &error)) << error;
		Properties given;
		const auto problem = App::gatherSettings(*algorithm, "CT.SpectralXRaySimulation", path, {}, given);
		ASSERT_FALSE(problem) << *problem;
		algorithm->configure(&given);
		Properties after;
		algorithm->configuration(&after);
		EXPECT_EQ(texts(after)["simulationMode"], "0");
		EXPECT_EQ(texts(after)["detectorMaterial"], "10");
		std::remove(path.c_str());
	}

	TEST(SettingsListing, ShowsTypeDefaultRangeUnitChoicesAndHidden)
	{
		Properties p;
		p.setParam("thickness", 1.5);
		p.setParamAttributes("thickness", {{"suffix", " mm"}, {"min", "0.000000"}, {"minExclusive", "true"}, {"limits", "checked"}});
		p.setParam("frames", 400);
		p.setParamAttributes("frames", {{"min", "1"}, {"max", "1000"}, {"limits", "checked"}});
		p.setParam("width", 512);
		p.setParamAttributes("width", {{"min", "1"}});
		p.setParam("mode", 3);
		p.setParamAttributes("mode", {{"values", "NCC, LNCC"}, {"keys", "2, 3"}});
		p.setParam("origin", Eigen::Vector3d(0, 0, 0));
		p.setParam("enabled", true);
		p.setParam("name", std::string("scan"));
		p.setParam("sizes", std::vector<int>{1, 2});
		p.setParam("secret", 7);
		p.setParamAttributes("secret", {{"hidden", "true"}});
		Properties* block = p.addSubProperties("Optimizer");
		block->setParam("maxEvaluations", 200);
		block->setAttributes({{"hidden", "true"}});
		// Read when given, written only once set: listed all the same, and once only when written.
		block->acceptParam<Eigen::Vector4i>("cropping");
		p.acceptParam<int>("width");

		const std::string listing = App::settingsListing(p);
		const char* const expected[] = {
			"number, default 1.5 mm, greater than 0 mm (checked)",
			"whole number, default 400, range [1, 1000] (checked)",
			"whole number, default 512, suggested at least 1",
			"choice, default 3 (LNCC)",
			"choices: 2 NCC, 3 LNCC",
			"origin",
			"3 numbers, default 0 0 0",
			"0 or 1, default 1",
			"text, default scan",
			"list of whole numbers, default 1 2",
			"whole number, default 7, hidden",
			"Optimizer/maxEvaluations",
			"whole number, default 200, hidden",
			"Optimizer/cropping",
			"4 whole numbers, not set, read when given",
		};
		for (const char* text : expected)
			EXPECT_NE(listing.find(text), std::string::npos) << "missing '" << text << "' in\n" << listing;
		EXPECT_EQ(listing.find("  width", listing.find("  width") + 1), std::string::npos) << listing;

		struct ChoiceCase
		{
			const char* text;
			std::optional<std::string> stored;
		};
		const ChoiceCase choices[] = {{"2", "2"}, {"3", "3"}, {"LNCC", "3"}, {" ncc ", "2"}, {"0", std::nullopt}, {"1", std::nullopt}, {"NCCX", std::nullopt}, {"", std::nullopt}};
		for (const auto& c : choices)
			EXPECT_EQ(App::choiceText(*p.entry("mode"), c.text), c.stored) << "'" << c.text << "'";
		EXPECT_EQ(App::choiceText(*p.entry("frames"), "12"), "12");
	}

	TEST(SettingsListing, SimilarityModesAreListedWithTheirNumbers)
	{
		SimilarityMeasureWrapper wrapper;
		Properties p;
		wrapper.configuration(&p);
		ASSERT_TRUE(p.entry("mode"));
		const auto choices = App::choicesOf(*p.entry("mode"));
		ASSERT_EQ(choices.size(), 2u);
		EXPECT_EQ(choices[0].number, int(SimilarityMeasureWrapper::NormalizedCrossCorrelation));
		EXPECT_EQ(choices[1].number, int(SimilarityMeasureWrapper::LocalNormalizedCrossCorrelation));
		// A mode without a measure is refused before a registration runs, from a file as well.
		Properties bad;
		bad.setParam("mode", 0);
		wrapper.configure(&bad);
		Properties after;
		wrapper.configuration(&after);
		const auto problem = SettingLimits::firstProblem(after);
		ASSERT_TRUE(problem);
		EXPECT_NE(problem->find("mode = 0"), std::string::npos) << *problem;
	}
}
