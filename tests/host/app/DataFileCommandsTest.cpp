// The host program with data files: projection sets go through `kestrion save` and come back with
// their geometry bit for bit; `kestrion info` describes them; bad input fails with a clear error.
#include "data/ConeBeamMetadata.h"
#include "data/DetectorDataComponent.h"
#include "data/SourceDataComponent.h"
#include "geometry/ParametricGeometryGenerator.h"
#include "geometry/SnapshotGenerator.h"
#include "host/core/LogCapture.h"
#include "host/lib/KestrionFile.h"
#include "tests/data/ConeBeamMetadataTestSets.h"
#include "tests/data/ConeBeamPartEditing.h"
#include "tests/host/app/ProgramRun.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

using namespace Kestrion;
using namespace Kestrion::CT;

namespace
{
	namespace fs = std::filesystem;

	/// A per-frame set following a parametric generator, with a snapshot of its first geometry.
	std::unique_ptr<SharedImageSet> perFrameSet()
	{
		auto set = TestSets::perFrameSet(12);
		set->setName("per-frame scan");
		auto g = std::make_unique<ParametricGeometryGenerator>();
		g->p_sourceDetDistance.setValue(1000.0);
		g->p_sourcePatDistance.setValue(1800.0 / 3.0);
		g->p_angleRange.setValue(200.0 / 3.0);
		g->p_detShear.setValue(Eigen::Vector2d(0.1, -0.7));
		ConeBeamMetadata::get(*set)->addGenerator(std::move(g), true, true);
		return set;
	}

	/// A legacy set of 360 frames with one stored projection matrix each.
	std::unique_ptr<SharedImageSet> legacySet()
	{
		ImageDescriptor d(PixelType::Float, 4, 3);
		auto set = TestSupport::makeSet(360, d);
		Utils::makeConeBeamData(*set);
		set->setName("legacy scan");
		ConeBeamGeometry& g = ConeBeamMetadata::get(*set)->geometry();
		g = TestSets::circularGeometry();
		g.useMatrices = true;
		std::mt19937 rng(17);
		std::normal_distribution<double> n(0.0, 100.0);
		for (int i = 0; i < 360; ++i)
		{
			Eigen::Matrix4d m;
			for (int k = 0; k < 16; ++k)
				m.data()[k] = n(rng);
			g.projectionMatrices.push_back(m);
		}
		return set;
	}

	void expectSameGeometry(const SharedImageSet& a, const SharedImageSet& b)
	{
		ASSERT_EQ(a.size(), b.size());
		const ConeBeamMetadata& ma = *ConeBeamMetadata::get(a);
		const ConeBeamMetadata& mb = *ConeBeamMetadata::get(b);
		EXPECT_TRUE(ma == mb);
		EXPECT_EQ(ma.usingLegacyGeometry(), mb.usingLegacyGeometry());
		EXPECT_EQ(ma.generatorKeys(), mb.generatorKeys());
		EXPECT_EQ(ma.p_selectedGenerator.value(), mb.p_selectedGenerator.value());
		const auto& pa = ma.geometry().projectionMatrices;
		const auto& pb = mb.geometry().projectionMatrices;
		ASSERT_EQ(pa.size(), pb.size());
		if (!pa.empty())
		{
			EXPECT_EQ(std::memcmp(pa.data(), pb.data(), pa.size() * sizeof(Eigen::Matrix4d)), 0);
		}
		for (int i = 0; i < a.size(); ++i)
		{
			const auto* da = DetectorDataComponent::get(a, i);
			const auto* db = DetectorDataComponent::get(b, i);
			ASSERT_EQ(da == nullptr, db == nullptr) << i;
			if (!da)
				continue;
			EXPECT_EQ(std::memcmp(da->p_matrixWorldToDetector.value().data(), db->p_matrixWorldToDetector.value().data(), sizeof(Eigen::Matrix4d)), 0) << i;
			EXPECT_EQ(da->p_persistentIndexAndRange.value(), db->p_persistentIndexAndRange.value()) << i;
			EXPECT_EQ(SourceDataComponent::get(a, i)->p_locationSourceInDetectorSpace.value(), SourceDataComponent::get(b, i)->p_locationSourceInDetectorSpace.value()) << i;
		}
	}

	class KestrionDataFiles : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			TestSets::ensureRegistered();
			m_dir = fs::temp_directory_path() / ("kestrion-data-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
			fs::create_directories(m_dir);
		}
		void TearDown() override { fs::remove_all(m_dir); }

		/// Runs `kestrion ARGS` with the plug-ins built beside it (the CT plug-in among them).
		Kestrion::Test::ProgramResult run(const std::string& args) const { return Kestrion::Test::runKestrion(m_dir, args); }

		std::string path(const std::string& name) const { return "'" + (m_dir / name).string() + "'"; }

		fs::path m_dir;
	};
}

TEST_F(KestrionDataFiles, SaveAndLoadKeepProjectionGeometryBitForBit)
{
	auto perFrame = perFrameSet();
	auto legacy = legacySet();
	std::string error;
	ASSERT_TRUE(KestrionFile::save((m_dir / "in.kdat").string(), {perFrame.get(), legacy.get()}, nullptr, &error)) << error;

	auto saved = run("save --input " + path("in.kdat") + " --output " + path("out.kdat"));
	ASSERT_EQ(saved.status, 0) << saved.err;
	EXPECT_NE(saved.out.find("saved 2 data objects"), std::string::npos) << saved.out;

	auto back = KestrionFile::load((m_dir / "out.kdat").string(), nullptr, &error);
	ASSERT_EQ(back.size(), 2u) << error;
	auto* perFrameBack = dynamic_cast<SharedImageSet*>(back[0].get());
	auto* legacyBack = dynamic_cast<SharedImageSet*>(back[1].get());
	ASSERT_TRUE(perFrameBack && legacyBack);
	EXPECT_EQ(perFrameBack->name(), "per-frame scan");
	EXPECT_TRUE(Utils::isConeBeamData(*perFrameBack));
	expectSameGeometry(*perFrame, *perFrameBack);
	expectSameGeometry(*legacy, *legacyBack);

	auto info = run("info --input " + path("out.kdat"));
	ASSERT_EQ(info.status, 0) << info.err;
	for (const char* text : {"2 data objects", "1: per-frame scan", "frames:      12", "components:  ConeBeamMetadata", "per frame:   CT.Detector on 12 of 12 frames",
			 "per frame:   CT.Source on 12 of 12 frames", "2: legacy scan", "frames:      360", "4x3x1, 1 channel(s)"})
		EXPECT_NE(info.out.find(text), std::string::npos) << text << "\n" << info.out;
}

TEST_F(KestrionDataFiles, RunReconstructsAProjectionFileWithTheSolversOwnSettings)
{
	// "subsetSize" exists only once the solver is chosen on the same command line.
	auto projections = perFrameSet();
	std::string error;
	ASSERT_TRUE(KestrionFile::save((m_dir / "in.kdat").string(), {projections.get()}, nullptr, &error)) << error;
	std::ofstream(m_dir / "volume.xml") << "<propertyfile version=\"1.1\"><property name=\"\"><property name=\"VolumeDescriptor\">"
	                                       "<param name=\"width\" value=\"16\"/><param name=\"height\" value=\"16\"/><param name=\"slices\" value=\"16\"/>"
	                                       "<param name=\"spacing\" value=\"4 4 4\"/></property></property></propertyfile>";
	auto r = run("run Reconstruction --input " + path("in.kdat") + " --config " + path("volume.xml") +
	             " --set problem=LeastSquaresProblem --set solver=FDK --set subsetSize=0 --output " + path("volume.kdat"));
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("Reconstruction finished: 1 output"), std::string::npos) << r.out;
	EXPECT_NE(r.err.find("Reconstructing..."), std::string::npos) << r.err;
	auto back = KestrionFile::load((m_dir / "volume.kdat").string(), nullptr, &error);
	ASSERT_EQ(back.size(), 1u) << error;
	auto* volume = dynamic_cast<SharedImageSet*>(back[0].get());
	ASSERT_NE(volume, nullptr);
	EXPECT_EQ(volume->get(0)->descriptor().dimensions(), Eigen::Vector3i(16, 16, 16));

	auto unknown = run("run Reconstruction --input " + path("in.kdat") + " --set problem=LeastSquaresProblem --set noSuchSetting=1");
	EXPECT_EQ(unknown.status, 2);
	EXPECT_NE(unknown.err.find("has no setting 'noSuchSetting'"), std::string::npos) << unknown.err;
}

TEST_F(KestrionDataFiles, RunTriggersActionsInOrderBeforeCompute)
{
	auto projections = perFrameSet();
	ASSERT_TRUE(KestrionFile::save((m_dir / "in.kdat").string(), {projections.get()}));
	auto r = run("run ConeBeamGeometryAlgorithm --input " + path("in.kdat") +
	             " --set generatorId=ParametricGeometryGenerator --action resetPersistentIndexAndRange --action installGenerator --output " +
	             path("out.kdat"));
	ASSERT_EQ(r.status, 0) << r.err;
	// The algorithm hands nothing over: the set it changed is what --output keeps.
	EXPECT_NE(r.out.find("ConeBeamGeometryAlgorithm finished: 1 input changed in place"), std::string::npos) << r.out;
	std::string error;
	EXPECT_EQ(KestrionFile::load((m_dir / "out.kdat").string(), nullptr, &error).size(), 1u) << error;

	// The first failing action stops the run; an unknown one is a usage error.
	auto refused = run("run ConeBeamGeometryAlgorithm --input " + path("in.kdat") + " --action installGenerator");
	EXPECT_EQ(refused.status, 1);
	EXPECT_NE(refused.err.find("action installGenerator failed"), std::string::npos) << refused.err;
	auto unknown = run("run ConeBeamGeometryAlgorithm --input " + path("in.kdat") + " --action noSuchAction");
	EXPECT_EQ(unknown.status, 2);
	EXPECT_NE(unknown.err.find("has no action noSuchAction"), std::string::npos) << unknown.err;
}

TEST_F(KestrionDataFiles, BadInputFailsWithAClearErrorAndWritesNothing)
{
	auto set = perFrameSet();
	ASSERT_TRUE(KestrionFile::save((m_dir / "in.kdat").string(), {set.get()}));
	const std::string bytes = Kestrion::Test::readFile(m_dir / "in.kdat");
	std::ofstream((m_dir / "cut.kdat"), std::ios::binary) << bytes.substr(0, bytes.size() - 5);
	// A stored distance that does not read would come back as the generator's default.
	auto generated = CT::TestSets::trajectorySet(3);
	const std::string part = CT::TestParts::partOf(*generated);
	std::string whole;
	{
		std::ostringstream out;
		ASSERT_TRUE(KestrionFile::write(out, {generated.get()}));
		whole = out.str();
	}
	std::ofstream((m_dir / "damaged.kdat"), std::ios::binary) << CT::TestParts::withPart(whole.substr(0, whole.size() - part.size()),
		CT::TestParts::withMetadata(part, [](std::string t) { return CT::TestParts::withParam(t, "sourceDetDistance", "1000 mm"); }));

	struct Case
	{
		const char* what;
		std::string args;
		int status;
		const char* message;
	};
	const Case cases[] = {
		{"missing input", "save --input " + path("none.kdat") + " --output " + path("out.kdat"), 2, "does not exist"},
		{"truncated file", "save --input " + path("cut.kdat") + " --output " + path("out.kdat"), 1, "cannot read"},
		{"stored value that does not read", "save --input " + path("damaged.kdat") + " --output " + path("out.kdat"), 1,
			"is damaged (The cone-beam block is damaged: the stored value '1000 mm' of 'sourceDetDistance' does not convert to its type.)\n"},
		{"no output", "save --input " + path("in.kdat"), 2, "save needs --output FILE"},
		{"info without input", "info", 2, "info needs --input FILE..."},
		{"output of info", "info --input " + path("in.kdat") + " --output " + path("out.kdat"), 2, "--output belongs to run, save and ml"},
		// Without the CT plug-in nobody reads projection sets.
		{"no CT plug-in", "--plugins " + path("") + " info --input " + path("in.kdat"), 1, "no reader for block type 25"},
	};
	for (const auto& c : cases)
	{
		auto r = run(c.args);
		EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
		EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
		EXPECT_FALSE(fs::exists(m_dir / "out.kdat")) << c.what;
	}

	auto help = run("--help");
	for (const char* word : {"save --input FILE... --output FILE", "info --input FILE..."})
		EXPECT_NE(help.out.find(word), std::string::npos) << word;
}

// What is no readable file is named with its reason and fails (status 1); only a file that does
// not exist is a usage error. A FIFO is refused without waiting for a writer.
TEST_F(KestrionDataFiles, InputsThatAreNoReadableFilesAreNamedWithTheReason)
{
	fs::create_directories(m_dir / "folder");
	fs::create_directories(m_dir / "notes");
	std::ofstream(m_dir / "notes" / "a.txt") << "some text";
	std::ofstream(m_dir / "empty.kdat");
	std::ofstream(m_dir / "notes.txt") << "some text";
	ASSERT_EQ(::mkfifo((m_dir / "fifo").c_str(), 0600), 0);
	fs::create_symlink("loop2", m_dir / "loop1");
	fs::create_symlink("loop1", m_dir / "loop2");
	struct Case
	{
		const char* file;
		int status;
		const char* reason;
	};
	const Case cases[] = {
		{"folder", 1, ": the folder is empty\n"},
		{"notes", 1, ": no loaded plug-in reads this folder (a DICOM series, or projection frames with their parameters.xml)\n"},
		{"empty.kdat", 1, ": the file is empty\n"},
		{"notes.txt", 1, ": no loaded plug-in reads this kind of file\n"},
		{"fifo", 1, ": it is not a regular file\n"},
		{"loop1", 1, ": Too many levels of symbolic links\n"},
	};
	for (const auto& c : cases)
	{
		auto r = run("info --input " + path(c.file));
		EXPECT_EQ(r.status, c.status) << c.file;
		EXPECT_EQ(r.err, "kestrion: cannot read " + (m_dir / c.file).string() + c.reason) << c.file;
	}
	auto missing = run("info --input " + path("missing.kdat"));
	EXPECT_EQ(missing.status, 2);
	EXPECT_EQ(missing.err, "kestrion: input " + (m_dir / "missing.kdat").string() + " does not exist\n");
}

// A name from a file must not drive the terminal.
TEST_F(KestrionDataFiles, InfoPrintsEscapeCodesOfNamesEscaped)
{
	auto set = perFrameSet();
	set->setName("scan\x1b]0;owned\x07\x1b[2J");
	ASSERT_TRUE(KestrionFile::save((m_dir / "in.kdat").string(), {set.get()}));
	auto r = run("info --input " + path("in.kdat"));
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("  1: scan\\x1b]0;owned\\x07\\x1b[2J"), std::string::npos) << r.out;
	EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

// Text where a data file holds a number is not read as some number: a warning names the key,
// and the set comes back as saved.
TEST_F(KestrionDataFiles, TextInANumberFieldKeepsTheValueWithAWarning)
{
	auto set = perFrameSet();
	ASSERT_TRUE(KestrionFile::save((m_dir / "in.kdat").string(), {set.get()}));
	std::string bytes = Kestrion::Test::readFile(m_dir / "in.kdat");
	const std::string field = "name=\"persistentIndexAndRange\" value=\"";
	const size_t at = bytes.find(field);
	ASSERT_NE(at, std::string::npos);
	const size_t begin = at + field.size(), end = bytes.find('"', begin);
	bytes.replace(begin, end - begin, std::string(end - begin, 'x')); // same length: the block stays whole
	std::ofstream(m_dir / "bad.kdat", std::ios::binary) << bytes;

	Log::Capture log;
	std::string error;
	auto back = KestrionFile::load((m_dir / "bad.kdat").string(), nullptr, &error);
	ASSERT_EQ(back.size(), 1u) << error;
	const auto* detector = DetectorDataComponent::get(*dynamic_cast<SharedImageSet*>(back[0].get()), 0);
	ASSERT_NE(detector, nullptr);
	EXPECT_EQ(detector->p_persistentIndexAndRange.value(), DetectorDataComponent::get(*set, 0)->p_persistentIndexAndRange.value());
	auto warnings = log.entries("Core.Properties", Log::Warning);
	ASSERT_EQ(warnings.size(), 1u);
	EXPECT_EQ(warnings[0].message, "Ignoring the value '" + std::string(end - begin, 'x') + "' of 'persistentIndexAndRange': it does not convert to the expected type.");
}

// Ctrl-C while saving (here pending before the program starts) stops with status 1 and leaves no
// output behind, neither the file nor a temporary one.
TEST_F(KestrionDataFiles, InterruptStopsSaveAndInfoWithoutOutput)
{
	auto set = perFrameSet();
	ASSERT_TRUE(KestrionFile::save((m_dir / "in.kdat").string(), {set.get()}));
	const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "kestrion";
	const fs::path err = m_dir / "err";
	const std::string in = (m_dir / "in.kdat").string(), out = (m_dir / "out.kdat").string();
	const std::vector<std::vector<std::string>> commands = {{"kestrion", "save", "--input", in, "--output", out}, {"kestrion", "info", "--input", in}};
	for (const auto& command : commands)
	{
		std::vector<char*> argv;
		for (const auto& a : command)
			argv.push_back(const_cast<char*>(a.c_str()));
		argv.push_back(nullptr);
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0)
		{
			sigset_t interrupt;
			sigemptyset(&interrupt);
			sigaddset(&interrupt, SIGINT);
			sigprocmask(SIG_BLOCK, &interrupt, nullptr);
			raise(SIGINT);
			std::freopen(err.c_str(), "w", stderr);
			std::freopen("/dev/null", "w", stdout);
			execv(program.c_str(), argv.data());
			_exit(127);
		}
		int raw = 0;
		ASSERT_EQ(waitpid(pid, &raw, 0), pid);
		ASSERT_TRUE(WIFEXITED(raw)) << command[1];
		const std::string messages = Kestrion::Test::readFile(err);
		EXPECT_EQ(WEXITSTATUS(raw), 1) << command[1] << ": " << messages;
		EXPECT_NE(messages.find("kestrion: cannot read " + in + ": cancelled\n"), std::string::npos) << messages;
		EXPECT_EQ(Kestrion::Test::filesIn(m_dir), (std::vector<std::string>{"err", "in.kdat"}));
	}
}

// Every example of the help runs as written (in a folder holding the file they name), and each
// command has its own help.
TEST_F(KestrionDataFiles, HelpExamplesRunAndCommandsHaveHelp)
{
	auto set = perFrameSet();
	ASSERT_TRUE(KestrionFile::save((m_dir / "scan.kdat").string(), {set.get()}));
	auto help = run("--help");
	ASSERT_EQ(help.status, 0);
	const size_t examples = help.out.find("\nExamples:\n");
	ASSERT_NE(examples, std::string::npos) << help.out;
	std::istringstream lines(help.out.substr(examples + 11));
	const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "kestrion";
	int count = 0;
	for (std::string line; std::getline(lines, line) && !line.empty(); ++count)
	{
		ASSERT_TRUE(line.starts_with("  kestrion ")) << line;
		auto r = Kestrion::Test::runKestrion(m_dir, line.substr(11), "cd '" + m_dir.string() + "' &&");
		EXPECT_EQ(r.status, 0) << line << "\n" << r.err;
		EXPECT_FALSE(r.out.empty() && r.err.empty()) << line;
	}
	EXPECT_GE(count, 4);

	auto helpRun = run("help run");
	EXPECT_EQ(helpRun.status, 0);
	EXPECT_TRUE(helpRun.out.starts_with("Usage: kestrion [OPTIONS] run ID")) << helpRun.out;
	for (const char* word : {"--set KEY=VALUE", "--config FILE.xml", "--output PATH", "Ctrl-C", "exit status"})
		EXPECT_NE(helpRun.out.find(word), std::string::npos) << word;
	EXPECT_EQ(run("run --help").out, helpRun.out);
	EXPECT_EQ(run("run Test.Anything --help").out, helpRun.out);
	for (const char* command : {"save", "info", "compare", "algorithms", "plugins"})
		EXPECT_TRUE(run(std::string("help ") + command).out.starts_with(std::string("Usage: kestrion [OPTIONS] ") + command)) << command;
}

// The reference is 1 everywhere; the test volume is stored as uint16 with a shift and scale and
// reads 3 in original units, so every voxel differs by exactly 2. On a 16^3 grid with spacing
// (1, 1, 2) the central cylinder (radius 4 mm, height 16 mm) holds 52 voxel columns per slice
// (half-integer offsets with a^2 + b^2 <= 16) over 8 slices.
TEST_F(KestrionDataFiles, CompareGivesTheRmseOverTheChosenRegion)
{
	ImageDescriptor refDescriptor(PixelType::Float, 16, 16, 16);
	refDescriptor.spacing = Eigen::Vector3d(1.0, 1.0, 2.0);
	ImageDescriptor testDescriptor = refDescriptor;
	testDescriptor.pixelType = PixelType::UShort;
	testDescriptor.shift = 1.0;
	testDescriptor.scale = 100.0;
	auto reference = std::make_unique<SharedImageSet>();
	reference->add(TestSupport::makeImage(refDescriptor, [](int, int, int, int) { return 1.0; }));
	auto test = std::make_unique<SharedImageSet>();
	test->add(TestSupport::makeImage(testDescriptor, [](int, int, int, int) { return (3.0 + 1.0) * 100.0; }));
	ASSERT_TRUE(KestrionFile::save((m_dir / "ref.kdat").string(), {reference.get()}));
	ASSERT_TRUE(KestrionFile::save((m_dir / "test.kdat").string(), {test.get()}));

	struct Case
	{
		std::string region;
		std::string voxels;
	};
	for (const Case& c : {Case{"", "4096 voxels"}, Case{" --region all", "4096 voxels"}, Case{" --region cylinder", "416 voxels"}})
	{
		auto r = run("compare --input " + path("test.kdat") + " " + path("ref.kdat") + c.region);
		ASSERT_EQ(r.status, 0) << c.region << r.err;
		for (const std::string& text : {c.voxels, std::string("RMSE:              2\n"), std::string("relative RMSE:     2\n"), std::string("max |difference|:  2\n")})
			EXPECT_NE(r.out.find(text), std::string::npos) << c.region << ": " << text << "\n" << r.out;
	}

	ImageDescriptor small(PixelType::Float, 8, 8, 8);
	auto other = std::make_unique<SharedImageSet>();
	other->add(TestSupport::makeImage(small));
	ASSERT_TRUE(KestrionFile::save((m_dir / "small.kdat").string(), {other.get()}));
	auto mismatch = run("compare --input " + path("small.kdat") + " " + path("ref.kdat"));
	EXPECT_EQ(mismatch.status, 1);
	EXPECT_NE(mismatch.err.find("differ in size"), std::string::npos) << mismatch.err;
	EXPECT_EQ(run("compare --input " + path("ref.kdat")).status, 2);
	EXPECT_EQ(run("compare --input " + path("ref.kdat") + " " + path("ref.kdat") + " --region sphere").status, 2);
	EXPECT_EQ(run("info --input " + path("ref.kdat") + " --region cylinder").status, 2);
}

TEST_F(KestrionDataFiles, NrrdAndPngOutputsAreChosenByExtension)
{
	auto set = perFrameSet();
	ASSERT_TRUE(KestrionFile::save((m_dir / "scan.kdat").string(), {set.get()}));
	auto saved = run("save --input " + path("scan.kdat") + " --output " + path("scan.nrrd"));
	ASSERT_EQ(saved.status, 0) << saved.err;
	EXPECT_TRUE(fs::exists(m_dir / "scan.P_CV.txt"));

	// The NRRD file reads back as a projection set with per-frame geometry.
	auto info = run("info --input " + path("scan.nrrd"));
	ASSERT_EQ(info.status, 0) << info.err;
	for (const char* text : {"1 data object", "frames:      12", "components:  ConeBeamMetadata", "per frame:   CT.Detector on 12 of 12 frames"})
		EXPECT_NE(info.out.find(text), std::string::npos) << text << "\n" << info.out;

	// A volume keeps size, spacing and origin through NRRD.
	SharedImageSet volume;
	auto image = std::make_unique<TypedImage<float>>(6, 5, 4);
	ImageDescriptor d = image->descriptor();
	d.spacing = Eigen::Vector3d(0.5, 0.25, 2.0);
	image->setDescriptorKeepingLayout(d);
	volume.add(std::move(image));
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	pose.topRightCorner<3, 1>() = Eigen::Vector3d(10, 20, 30);
	volume.setMatrixToWorld(pose);
	ASSERT_TRUE(KestrionFile::save((m_dir / "volume.kdat").string(), {&volume}));
	ASSERT_EQ(run("save --input " + path("volume.kdat") + " --output " + path("volume.nrrd")).status, 0);
	auto volumeInfo = run("info --input " + path("volume.nrrd"));
	ASSERT_EQ(volumeInfo.status, 0) << volumeInfo.err;
	// First pixel centre: centre (10, 20, 30) minus half the extent plus half a pixel.
	for (const char* text : {"6x5x4", "spacing 0.5 0.25 2", "origin:      8.75 19.5 27"})
		EXPECT_NE(volumeInfo.out.find(text), std::string::npos) << text << "\n" << volumeInfo.out;

	auto png = run("save --input " + path("scan.nrrd") + " --output " + path("frames.png"));
	ASSERT_EQ(png.status, 0) << png.err;
	EXPECT_TRUE(fs::exists(m_dir / "frames-0001.png"));
	EXPECT_TRUE(fs::exists(m_dir / "frames-0012.png"));
	EXPECT_FALSE(fs::exists(m_dir / "frames-0013.png"));

	// A damaged NRRD file is named with the reason, and nothing is written.
	std::ofstream(m_dir / "bad.nrrd") << "NRRD0004\ntype: float\ndimension: 2\nsizes: 100 100\nendian: little\nencoding: raw\n\n1234";
	auto bad = run("save --input " + path("bad.nrrd") + " --output " + path("out.nrrd"));
	EXPECT_EQ(bad.status, 1);
	EXPECT_NE(bad.err.find("cannot read"), std::string::npos) << bad.err;
	EXPECT_NE(bad.err.find("truncated"), std::string::npos) << bad.err;
	EXPECT_FALSE(fs::exists(m_dir / "out.nrrd"));
}

TEST_F(KestrionDataFiles, NrrdStackWithoutItsCameraFileIsRefusedWithTheFileLookedFor)
{
	auto set = perFrameSet();
	ASSERT_TRUE(KestrionFile::save((m_dir / "scan.kdat").string(), {set.get()}));
	ASSERT_EQ(run("save --input " + path("scan.kdat") + " --output " + path("scan.nrrd")).status, 0);
	const std::string reconstruct = "run Reconstruction --input " + path("scan.nrrd") + " --set problem=LeastSquaresProblem --set solver=FDK --output " + path("v.kdat");

	struct Case
	{
		const char* cameraFile;  ///< where the camera file lies, or nothing
		bool namesBareFile;
	};
	for (const Case c : {Case{nullptr, false}, Case{"P_CV.txt", true}})
	{
		SCOPED_TRACE(c.cameraFile ? c.cameraFile : "no camera file");
		fs::remove(m_dir / "P_CV.txt");
		if (fs::exists(m_dir / "scan.P_CV.txt"))
			fs::rename(m_dir / "scan.P_CV.txt", m_dir / "kept.txt");
		if (c.cameraFile)
			fs::copy_file(m_dir / "kept.txt", m_dir / c.cameraFile);
		auto r = run(reconstruct);
		EXPECT_EQ(r.status, 2);
		EXPECT_NE(r.err.find("cannot run on the given input"), std::string::npos) << r.err;
		EXPECT_NE(r.err.find("has no geometry"), std::string::npos) << r.err;
		EXPECT_NE(r.err.find((m_dir / "scan.P_CV.txt").string() + " was not found"), std::string::npos) << r.err;
		EXPECT_EQ(r.err.find("there is a " + (m_dir / "P_CV.txt").string()) != std::string::npos, c.namesBareFile) << r.err;
		EXPECT_FALSE(fs::exists(m_dir / "v.kdat"));
	}
}

TEST_F(KestrionDataFiles, CentralSlicesAreThreePngsAcrossTheAxes)
{
	SharedImageSet volume;
	volume.add(std::make_unique<TypedImage<float>>(6, 5, 4));
	ASSERT_TRUE(KestrionFile::save((m_dir / "volume.kdat").string(), {&volume}));
	auto r = run("save --input " + path("volume.kdat") + " --output " + path("cut.png") + " --central-slices");
	ASSERT_EQ(r.status, 0) << r.err;
	// Width and height from the PNG header (big-endian, after the signature and the chunk head).
	auto pngSize = [](const fs::path& file) {
		const std::string bytes = Kestrion::Test::readFile(file);
		auto be32 = [&](size_t at) { return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) | (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint8_t(bytes[at + 3]); };
		return bytes.size() < 24 ? std::pair<std::uint32_t, std::uint32_t>{0, 0} : std::pair{be32(16), be32(20)};
	};
	// Across x the rows run along y, across y along x, across z along x; columns follow z, z, y.
	EXPECT_EQ(pngSize(m_dir / "cut-x.png"), (std::pair<std::uint32_t, std::uint32_t>{5, 4}));
	EXPECT_EQ(pngSize(m_dir / "cut-y.png"), (std::pair<std::uint32_t, std::uint32_t>{6, 4}));
	EXPECT_EQ(pngSize(m_dir / "cut-z.png"), (std::pair<std::uint32_t, std::uint32_t>{6, 5}));
	EXPECT_FALSE(fs::exists(m_dir / "cut.png"));

	EXPECT_EQ(run("save --input " + path("volume.kdat") + " --output " + path("cut.nrrd") + " --central-slices").status, 2);
	SharedImageSet frame;
	frame.add(std::make_unique<TypedImage<float>>(6, 5, 1));
	ASSERT_TRUE(KestrionFile::save((m_dir / "frame.kdat").string(), {&frame}));
	auto flat = run("save --input " + path("frame.kdat") + " --output " + path("flat.png") + " --central-slices");
	EXPECT_EQ(flat.status, 1);
	EXPECT_NE(flat.err.find("no volume"), std::string::npos) << flat.err;
}
