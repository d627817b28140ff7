/*
 * Tests that write, read and refuse the text and tracker files through which a cone-beam geometry
 * exchanges its per-frame matrices. Helpers build reference cameras from a known trajectory and
 * print them with full precision; the tests then load the text and compare the geometry's frames
 * with the originals. Saving is checked against exact file contents, line counts and round trips.
 * Refused loads start from one fixed populated geometry, which has to come out unchanged. Each
 * fixture test works in its own temporary folder, so files written earlier in a test stay there
 * for its later steps.
 */
#include "data/ConeBeamGeometry.h"

#include "data/DeviceParameters.h"
#include "host/core/LogCapture.h"
#include "host/lib/ProjectiveGeometry.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <unistd.h>

using namespace Kestrion;

namespace
{
	// Image size in pixels. It has the 3:2 shape of the 300 x 200 detector in
	// circularTrajectory(), so a pixel covers 2 units in both directions. The 3x4 matrices depend
	// on this size, so saving, loading and converting must all be given the same pair.
	constexpr int kFileWidth = 150, kFileHeight = 100;

	class ConeBeamGeometryFiles : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			// Process id plus test name keeps tests apart when several processes run at once.
			m_dir = std::filesystem::temp_directory_path() /
				("kestrion_geometry_files_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
			// A run that ended early may have left a folder of this name; its files would
			// otherwise be mistaken for output of this test.
			std::filesystem::remove_all(m_dir);
			std::filesystem::create_directories(m_dir);
		}
		void TearDown() override { std::filesystem::remove_all(m_dir); }

		std::string path(const std::string& name) const { return (m_dir / name).string(); }

		void write(const std::string& name, const std::string& text) const
		{
			// Binary mode keeps line ends exactly as given, and an existing file is replaced. The
			// stream closes when the function returns, so the text is complete on disk before a
			// load follows.
			std::ofstream out(path(name), std::ios::binary);
			out << text;
		}

		// Returns the whole file byte for byte. A file that cannot be opened gives an empty
		// string, so a comparison with expected text fails instead of throwing.
		static std::string read(const std::string& file)
		{
			std::ifstream in(file, std::ios::binary);
			std::stringstream s;
			s << in.rdbuf();
			return s.str();
		}

		std::filesystem::path m_dir;
	};

	/// A trajectory with every detector parameter set, on a 300 x 200 mm detector.
	Vision::DeviceParameters circularTrajectory(int frames)
	{
		// Offset, shears and rotation are all non-zero and differ from one another, so an estimate
		// that drops or swaps one of them is noticed.
		Vision::DeviceParameters dp;
		dp.sourceDetDistance = 1000;
		dp.sourcePatDistance = 600;
		dp.angleRange = 200;
		dp.numFrames = frames;
		dp.detSizeX = 300;
		dp.detSizeY = 200;
		dp.detOffsetX = 20;
		dp.detShearX = 8;
		dp.detShearY = -5;
		dp.detRotation = 2;
		return dp;
	}

	/// Matrices written with every digit, so that loading them can be compared closely.
	template <int Rows>
	std::string exactLines(const std::vector<Eigen::Matrix<double, Rows, 4>>& matrices, bool finalNewline = true)
	{
		// Numbers go out row by row, each with a leading space. With finalNewline false only the
		// last line loses its newline; the lines between matrices keep theirs. Rows is deduced
		// from the element type, so the same call prints 4x4 and 3x4 lists.
		std::string text;
		char buf[64];
		for (size_t k = 0; k < matrices.size(); ++k)
		{
			for (int r = 0; r < Rows; ++r)
				for (int c = 0; c < 4; ++c)
				{
					// 17 significant digits are enough for a double to be read back to the same
					// value. Such a number needs about 24 characters at most, well within the
					// buffer.
					std::snprintf(buf, sizeof(buf), " %.17g", matrices[k](r, c));
					text += buf;
				}
			if (finalNewline || k + 1 < matrices.size())
				text += '\n';
		}
		return text;
	}

	std::vector<Eigen::Matrix4d> glMatrices(const Vision::DeviceParameters& dp)
	{
		std::vector<Eigen::Matrix4d> list;
		for (int i = 0; i < dp.numFrames; ++i)
		{
			Eigen::Matrix4d projection, modelview;
			Vision::computeDeviceOpenGLMatrices(i, dp, projection, modelview);
			// A file holds one matrix per frame, so projection and modelview are multiplied; the
			// projection stands on the left because the modelview acts on a point first.
			list.push_back(projection * modelview);
		}
		return list;
	}

	std::vector<Eigen::Matrix<double, 3, 4>> cvMatrices(const Vision::DeviceParameters& dp)
	{
		// Derived from the same 4x4 matrices as glMatrices(), so entry i of both lists describes
		// the same camera and either can serve as reference for the other.
		std::vector<Eigen::Matrix<double, 3, 4>> list;
		for (const auto& g : glMatrices(dp))
			list.push_back(ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(g, kFileWidth, kFileHeight));
		return list;
	}

	// Projection matrices describe the same camera when they differ by a positive factor, so both
	// are scaled to unit norm before subtracting. For b = 3a the result is 0, for b = -a it is 2:
	// a flipped sign counts as a difference. An all-zero matrix gives NaN, which fails every
	// EXPECT_LT.
	double cameraDistance(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) { return (a / a.norm() - b / b.norm()).norm(); }

	/// A geometry holding state that a failed load must not touch.
	CT::ConeBeamGeometry populatedGeometry()
	{
		CT::ConeBeamGeometry g;
		g.sourceDetDistance = 900;
		g.sourcePatDistance = 500;
		g.detSizeX = 300;
		g.detSizeY = 200;
		g.reconRotX = 12;
		// Twice the identity, so that a list reset to plain identities would not pass for the
		// original.
		g.frameIsoMatrices = {Eigen::Matrix4d::Identity() * 2};
		g.framePars.addIsoMatrix(0, Eigen::Matrix4d::Identity(), false);
		// There is deliberately no matching entry in modelMatrices; expectUnchanged() relies on
		// that list being empty.
		g.projectionMatrices = {Eigen::Matrix4d::Identity()};
		return g;
	}

	void expectUnchanged(const CT::ConeBeamGeometry& g)
	{
		// The reference is built anew, so the geometry under test must come from
		// populatedGeometry() too, and a test that altered a parameter has to put it back before
		// calling this.
		const CT::ConeBeamGeometry before = populatedGeometry();
		for (int k = 0; k < CT::ConeBeamGeometry::numPars(); ++k)
			EXPECT_EQ(g.par(k), before.par(k)) << CT::ConeBeamGeometry::parName(k);
		EXPECT_EQ(g.frameIsoMatrices, before.frameIsoMatrices);
		EXPECT_EQ(g.framePars.isoFrames(), before.framePars.isoFrames());
		EXPECT_EQ(g.projectionMatrices, before.projectionMatrices);
		EXPECT_TRUE(g.modelMatrices.empty());
		EXPECT_TRUE(g.useFramePars);
	}
}

// --- saving

TEST_F(ConeBeamGeometryFiles, OpenGlSaveWritesOneLinePerFrame)
{
	CT::ConeBeamGeometry g;
	g.projectionMatrices = {Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity()};
	g.modelMatrices = g.projectionMatrices;
	Log::Capture capture(0);
	ASSERT_TRUE(g.saveMatrices(m_dir.string(), 2, kFileWidth, kFileHeight, "", CT::ConeBeamGeometry::OpenGL4x4));
	// A space precedes every number, including the first, and none follows the last.
	const std::string identity = " 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1\n";
	EXPECT_EQ(read(path("P_GL.txt")), identity + identity);
	EXPECT_EQ(capture.count("Saved matrices to "), 1u);
	EXPECT_EQ(capture.count("Per-frame additional motion has been included in the saved OpenGL projection matrices."), 1u);
}

TEST_F(ConeBeamGeometryFiles, NumbersUseSixSignificantDigits)
{
	// Three kinds of rounding appear: 1234.5678 is cut to 1234.57, 0.0000001 turns into 1e-07, and
	// -2.5e6 switches to exponent form because it needs more than six digits before the point.
	CT::ConeBeamGeometry g;
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m(0, 1) = 1234.5678;
	m(0, 2) = 0.0000001;
	m(0, 3) = -2.5e6;
	g.frameIsoMatrices = {m};
	ASSERT_TRUE(g.saveMatrices(m_dir.string(), 1, kFileWidth, kFileHeight, "iso.txt", CT::ConeBeamGeometry::IsoMatrices4x4));
	EXPECT_EQ(read(path("iso.txt")), " 1 1234.57 1e-07 -2.5e+06 0 1 0 0 0 0 1 0 0 0 0 1\n");
	CT::ConeBeamGeometry back;
	ASSERT_TRUE(back.loadMatrices(path("iso.txt"), kFileWidth, kFileHeight, CT::ConeBeamGeometry::IsoMatrices4x4));
	ASSERT_EQ(back.frameIsoMatrices.size(), 1u);
	// Exact equality holds because the text 1234.57 and the literal convert to the same double;
	// the digits dropped on saving are gone.
	EXPECT_EQ(back.frameIsoMatrices[0](0, 1), 1234.57);
}

TEST_F(ConeBeamGeometryFiles, AllFormatsCreatesTheFolderAndThreeFiles)
{
	CT::ConeBeamGeometry g;
	// par() gives write access, so this clears the first 17 parameters. It has to run before the
	// named assignments below, which would otherwise be wiped.
	for (int k = 0; k < 17; ++k)
		g.par(k) = 0;
	g.sourceDetDistance = 1000;
	g.sourcePatDistance = 600;
	g.detSizeX = 300;
	g.detSizeY = 200;
	g.angleRange = 180;
	g.reconRotY = 10;
	// Neither level exists yet, so saving must create both.
	const std::string folder = (m_dir / "new" / "nested").string();
	ASSERT_TRUE(g.saveMatrices(folder, 4, kFileWidth, kFileHeight, "ignored.txt", CT::ConeBeamGeometry::AllFormats));
	EXPECT_FALSE(std::filesystem::exists(folder + "/ignored.txt"));
	for (const char* name : {"P_CV.txt", "P_GL.txt", "IsoMatrices.txt"})
	{
		const std::string text = read(folder + "/" + name);
		EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << name;
	}
	// Without per-frame iso-matrices every line holds the shared one.
	std::istringstream iso(read(folder + "/IsoMatrices.txt"));
	// Filled row by row: k = 6 goes to row 1, column 2. The tolerance below allows for the six
	// digits kept in the file.
	Eigen::Matrix4d first;
	for (int k = 0; k < 16; ++k)
		iso >> first(k / 4, k % 4);
	EXPECT_LT((first - g.isoMatrix()).norm(), 1e-5);
	EXPECT_TRUE(g.frameIsoMatrices.empty());
}

TEST_F(ConeBeamGeometryFiles, RefusedSavesLeaveExistingFilesAlone)
{
	CT::ConeBeamGeometry g;
	// Three matrices against the four frames requested below is the mismatch that must be refused.
	// The later calls ask for three frames, so there the count fits and the refusal has another
	// cause.
	g.frameIsoMatrices.assign(3, Eigen::Matrix4d::Identity());
	write("IsoMatrices.txt", "previous content\n");
	{
		Log::Capture capture(0);
		EXPECT_FALSE(g.saveMatrices(m_dir.string(), 4, kFileWidth, kFileHeight, "", CT::ConeBeamGeometry::IsoMatrices4x4));
		EXPECT_EQ(capture.count("The number of iso-matrices does not match with the number of frames!"), 1u);
	}
	EXPECT_EQ(read(path("IsoMatrices.txt")), "previous content\n");

	// A format that has no text layout writes nothing and reports failure.
	EXPECT_FALSE(g.saveMatrices(m_dir.string(), 3, kFileWidth, kFileHeight, "tracker.dat", CT::ConeBeamGeometry::IniFormat));
	EXPECT_FALSE(std::filesystem::exists(path("tracker.dat")));
	// A file name may not leave the folder.
	EXPECT_FALSE(g.saveMatrices(m_dir.string(), 3, kFileWidth, kFileHeight, "../escape.txt", CT::ConeBeamGeometry::IsoMatrices4x4));
	EXPECT_FALSE(std::filesystem::exists(m_dir.parent_path() / "escape.txt"));
	// All formats: the failing part fails the whole, the others are still written.
	EXPECT_FALSE(g.saveMatrices(m_dir.string(), 4, kFileWidth, kFileHeight, "", CT::ConeBeamGeometry::AllFormats));
	EXPECT_TRUE(std::filesystem::exists(path("P_CV.txt")));
	EXPECT_TRUE(std::filesystem::exists(path("P_GL.txt")));
	EXPECT_EQ(read(path("IsoMatrices.txt")), "previous content\n");
}

// --- loading projection matrices

TEST_F(ConeBeamGeometryFiles, OpenGlLoadReproducesEveryFrameAndEstimatesTheTrajectory)
{
	const Vision::DeviceParameters dp = circularTrajectory(36);
	const auto matrices = glMatrices(dp);
	write("P_GL.txt", exactLines(matrices, false)); // the last matrix ends the file without a newline
	CT::ConeBeamGeometry g;
	// The height differs from the 200 used to make the matrices, and tilt and rotation are
	// non-zero. Values that must survive the load and values that must be replaced can thus be
	// told apart.
	g.detSizeX = 300;
	g.detSizeY = 250;
	g.reconSize = 120;
	g.angleTilt = 3;
	g.reconRotX = 15;
	g.frameIsoMatrices = {Eigen::Matrix4d::Identity()};
	Log::Capture capture(0);
	ASSERT_TRUE(g.loadMatrices(path("P_GL.txt"), kFileWidth, kFileHeight, CT::ConeBeamGeometry::OpenGL4x4));
	// The estimate replaces the trajectory (tilt included); the detector size and the
	// reconstruction cube stay the geometry's.
	EXPECT_EQ(g.detSizeX, 300);
	EXPECT_EQ(g.detSizeY, 250);
	EXPECT_EQ(g.reconSize, 120);
	EXPECT_EQ(g.angleTilt, 0);
	ASSERT_EQ(g.projectionMatrices.size(), 36u);
	// The tolerance is relative to each matrix's own norm, since the entries can be large. Unlike
	// cameraDistance(), this comparison also demands that the overall scale is reproduced.
	for (int i = 0; i < 36; ++i)
		EXPECT_LT((g.matrix(i, 36) - matrices[size_t(i)]).norm(), 1e-9 * matrices[size_t(i)].norm()) << i;
	EXPECT_NEAR(g.sourceDetDistance, 1000, 1e-6);
	EXPECT_NEAR(g.sourcePatDistance, 600, 1e-6);
	EXPECT_NEAR(g.angleRange, 200, 1e-6);
	EXPECT_NEAR(g.detOffsetX, 20, 1e-6);
	EXPECT_NEAR(g.detShearX, 8, 1e-6);
	EXPECT_NEAR(g.detShearY, -5, 1e-6);
	EXPECT_NEAR(g.detRotation, 2, 1e-6);
	EXPECT_TRUE(g.frameIsoMatrices.empty());
	EXPECT_TRUE(g.isoMatrix().isIdentity(1e-12));
	// Loaded matrices already hold the whole camera, so frame parameters must not be applied on
	// top of them.
	EXPECT_FALSE(g.useFramePars);
	EXPECT_EQ(capture.count("Loaded matrices from " + path("P_GL.txt")), 1u);
	EXPECT_EQ(capture.count("Per-frame additional motion has been cleared."), 1u);
}

TEST_F(ConeBeamGeometryFiles, OpenCvLoadReproducesTheCamerasAndReadsAnyLineLayout)
{
	const Vision::DeviceParameters dp = circularTrajectory(12);
	const auto matrices = cvMatrices(dp);
	// The same numbers spread over arbitrary lines, then an incomplete group of 11 numbers.
	std::istringstream numbers(exactLines(matrices));
	// A line break follows every fifth number, so the breaks do not line up with the groups of 12
	// that make a matrix. Only the order of the numbers can tell the loader where a matrix starts.
	std::string text, token;
	for (int k = 0; numbers >> token; ++k)
		text += token + (k % 5 == 4 ? "\n" : "   ");
	// Eleven numbers are one short of a 3x4 matrix, so they must be dropped without failing the
	// load; the count below stays at 12.
	for (int k = 0; k < 11; ++k)
		text += " 7";
	write("P_CV.txt", text);
	CT::ConeBeamGeometry g;
	g.detSizeX = 300;
	ASSERT_TRUE(g.loadMatrices(path("P_CV.txt"), kFileWidth, kFileHeight, CT::ConeBeamGeometry::OpenCV3x4));
	ASSERT_EQ(g.modelMatrices.size(), 12u);
	// The frames are held as 4x4 matrices, so each is converted back to 3x4 and compared up to
	// scale.
	for (int i = 0; i < 12; ++i)
		EXPECT_LT(cameraDistance(ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(g.matrix(i, 12), kFileWidth, kFileHeight), matrices[size_t(i)]), 1e-12)
			<< i;

	// Save and load again: the text keeps six digits, so cameras agree to about 1e-6.
	ASSERT_TRUE(g.saveMatrices(m_dir.string(), 12, kFileWidth, kFileHeight, "again.txt", CT::ConeBeamGeometry::OpenCV3x4));
	CT::ConeBeamGeometry h;
	h.detSizeX = 300;
	ASSERT_TRUE(h.loadMatrices(path("again.txt"), kFileWidth, kFileHeight, CT::ConeBeamGeometry::OpenCV3x4));
	for (int i = 0; i < 12; ++i)
		EXPECT_LT(cameraDistance(ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(h.matrix(i, 12), kFileWidth, kFileHeight), matrices[size_t(i)]), 1e-5)
			<< i;
}

TEST_F(ConeBeamGeometryFiles, FailedProjectionLoadsLeaveTheGeometryUnchanged)
{
	const auto matrices = cvMatrices(circularTrajectory(12));
	struct Case
	{
		const char* name;
		std::string text;
		double detSizeX;
		// Null where only the number of logged errors is checked, not the text.
		const char* error;
	};
	// In the second and third case twelve good matrices surround the bad token: one unreadable
	// value must fail the whole load rather than keep the frames around it. The last case has a
	// valid text and fails only because of the detector width of 0.
	const Case cases[] = {
		{"empty", "", 300, "Loaded file was empty!"},
		{"not a number", exactLines(matrices) + " 1 2 x 4\n", 300, "I/O error occurred: iostream error"},
		{"nan", " nan" + exactLines(matrices), 300, "I/O error occurred: iostream error"},
		{"no detector size", exactLines(matrices), 0, nullptr},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		write("P_CV.txt", c.text);
		CT::ConeBeamGeometry g = populatedGeometry();
		g.detSizeX = c.detSizeX;
		Log::Capture capture(0);
		EXPECT_FALSE(g.loadMatrices(path("P_CV.txt"), kFileWidth, kFileHeight, CT::ConeBeamGeometry::OpenCV3x4));
		// Puts back the width from populatedGeometry(), because expectUnchanged() compares all
		// parameters with that state.
		g.detSizeX = 300;
		expectUnchanged(g);
		EXPECT_EQ(capture.entries("CT.ConeBeamGeometry", Log::Error).size(), 1u);
		if (c.error)
		{
			EXPECT_EQ(capture.count(c.error), 1u);
		}
		EXPECT_EQ(capture.entries("CT.ConeBeamGeometry", Log::Warning).size(), 0u) << "no reset is announced";
	}
	CT::ConeBeamGeometry g = populatedGeometry();
	// One geometry goes through both refused loads and is checked once at the end.
	EXPECT_FALSE(g.loadMatrices(path("missing.txt"), kFileWidth, kFileHeight, CT::ConeBeamGeometry::OpenCV3x4));
	// The last case left valid matrices in P_CV.txt and the width here is 300, so the format alone
	// causes the refusal: a load needs one definite layout.
	EXPECT_FALSE(g.loadMatrices(path("P_CV.txt"), kFileWidth, kFileHeight, CT::ConeBeamGeometry::AllFormats));
	expectUnchanged(g);
}

// Scans of one, two or three shots: the cameras are the frames' geometry whether or not they
// give a circular trajectory, in both file formats; without a trajectory the global parameters
// stay as they were, and the load says so.
TEST_F(ConeBeamGeometryFiles, ShortScansLoadTheirCamerasAsTheyAre)
{
	const Vision::DeviceParameters dp = circularTrajectory(12);
	const auto gl = glMatrices(dp);
	const auto cv = cvMatrices(dp);
	// Each count is tried in both formats, always with the first n of twelve frames.
	for (const int n : {1, 2, 3})
		for (const bool openGl : {false, true})
		{
			SCOPED_TRACE(std::to_string(n) + (openGl ? " OpenGL" : " OpenCV"));
			write("short.txt", openGl ? exactLines(std::vector(gl.begin(), gl.begin() + n)) : exactLines(std::vector(cv.begin(), cv.begin() + n)));
			// Its distances, 900 and 500, differ from the 1000 and 600 behind the matrices, which
			// shows whether an estimate was written into the geometry.
			CT::ConeBeamGeometry g = populatedGeometry();
			Log::Capture capture(0);
			ASSERT_TRUE(g.loadMatrices(path("short.txt"), kFileWidth, kFileHeight, openGl ? CT::ConeBeamGeometry::OpenGL4x4 : CT::ConeBeamGeometry::OpenCV3x4));
			ASSERT_EQ(g.projectionMatrices.size(), size_t(n));
			ASSERT_EQ(g.modelMatrices.size(), size_t(n));
			// The 3x4 list is the reference for both formats, as both files describe the same
			// cameras.
			for (int i = 0; i < n; ++i)
				EXPECT_LT(cameraDistance(ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(g.matrix(i, n), kFileWidth, kFileHeight), cv[size_t(i)]), 1e-9) << i;
			EXPECT_TRUE(capture.entries("CT.ConeBeamGeometry", Log::Error).empty());
			// One or two cameras do not give a trajectory, so the old distances must remain and a
			// message must say so. With three frames only the cameras are checked.
			if (n < 3)
			{
				EXPECT_EQ(g.sourceDetDistance, 900);
				EXPECT_EQ(g.sourcePatDistance, 500);
				EXPECT_TRUE(capture.contains("loaded matrices give no circular trajectory")) << n;
			}
		}
}

// A geometry saves its frames and loads them back, however few.
TEST_F(ConeBeamGeometryFiles, SavedShortScansLoadBack)
{
	for (const int n : {1, 2, 3})
		for (const auto format : {CT::ConeBeamGeometry::OpenCV3x4, CT::ConeBeamGeometry::OpenGL4x4})
		{
			SCOPED_TRACE(std::to_string(n) + " " + std::to_string(int(format)));
			CT::ConeBeamGeometry saved;
			saved.detSizeX = 300;
			saved.detSizeY = 200;
			saved.sourceDetDistance = 1000;
			saved.sourcePatDistance = 600;
			saved.angleRange = 90;
			// This geometry holds no matrices, so its frames come from the parameters. The loaded
			// one has the switch on, and the loop below therefore compares computed frames with
			// frames read back from text.
			saved.useMatrices = false;
			ASSERT_TRUE(saved.saveMatrices(m_dir.string(), n, kFileWidth, kFileHeight, "short.txt", format));
			CT::ConeBeamGeometry loaded;
			loaded.detSizeX = 300;
			loaded.detSizeY = 200;
			ASSERT_TRUE(loaded.loadMatrices(path("short.txt"), kFileWidth, kFileHeight, format));
			loaded.useMatrices = true;
			for (int i = 0; i < n; ++i)
			{
				const auto expected = ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(saved.matrix(i, n), kFileWidth, kFileHeight);
				// Six saved digits limit the agreement, hence 1e-5 instead of the 1e-9 used for
				// files written with full precision.
				EXPECT_LT(cameraDistance(ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(loaded.matrix(i, n), kFileWidth, kFileHeight), expected), 1e-5) << i;
			}
		}
}

// --- loading iso-matrices

TEST_F(ConeBeamGeometryFiles, IsoMatrixLoadReplacesTheListAndResetsTheSharedIsoMatrix)
{
	Eigen::Matrix4d a = Eigen::Matrix4d::Identity(), b = Eigen::Matrix4d::Identity();
	// The changed entries lie off the diagonal and have no mirrored partner, so reading columns as
	// rows would be noticed.
	a(0, 3) = 5;
	b(1, 2) = 0.25;
	// Three numbers remain after the second matrix. They are an incomplete group and must be
	// ignored, leaving two matrices.
	write("iso.txt", exactLines(std::vector<Eigen::Matrix4d>{a, b}, false) + "\n 1 2 3");
	CT::ConeBeamGeometry g = populatedGeometry();
	// Width and height may be 0 here, since iso-matrices do not depend on the image size.
	ASSERT_TRUE(g.loadMatrices(path("iso.txt"), 0, 0, CT::ConeBeamGeometry::IsoMatrices4x4));
	ASSERT_EQ(g.frameIsoMatrices.size(), 2u);
	EXPECT_EQ(g.frameIsoMatrices[0], a);
	EXPECT_EQ(g.frameIsoMatrices[1], b);
	EXPECT_TRUE(g.isoMatrix().isIdentity(1e-12));
	EXPECT_EQ(g.projectionMatrices.size(), 1u);

	// An empty file is a valid, empty list for iso-matrices and clears the old one, whereas the
	// projection formats report it as an error.
	write("empty.txt", "");
	ASSERT_TRUE(g.loadMatrices(path("empty.txt"), 0, 0, CT::ConeBeamGeometry::IsoMatrices4x4));
	EXPECT_TRUE(g.frameIsoMatrices.empty());

	// An infinite value after a complete matrix refuses the file, unlike the finite leftovers
	// above. A new geometry is needed because g has already been changed by the earlier loads.
	write("bad.txt", exactLines(std::vector<Eigen::Matrix4d>{a}) + " inf\n");
	CT::ConeBeamGeometry h = populatedGeometry();
	EXPECT_FALSE(h.loadMatrices(path("bad.txt"), 0, 0, CT::ConeBeamGeometry::IsoMatrices4x4));
	expectUnchanged(h);
}

// --- tracker INI files

namespace
{
	/// A tracker file in the INI layout: matrices as 16 numbers separated by two tab characters
	/// (written as the INI escape "\t"), column by column; the focal point as a comma list.
	struct TrackerFile
	{
		std::vector<double> cArmToCamera = identity();
		std::vector<double> cArmToImage = identity();
		std::vector<double> patientToCamera = identity();
		std::string cArmToCameraText; ///< replaces the numbers of cArmToCamera when set
		std::string focalPoint = "0, 0, 1000";
		std::string pixelSize = "0.2";
		// Key whose line write() leaves out, used to produce files with a missing entry.
		std::string omit;

		static std::vector<double> identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

		static std::string matrixText(const std::vector<double>& numbers)
		{
			std::string text;
			char buf[64];
			for (size_t k = 0; k < numbers.size(); ++k)
			{
				// The separator comes before every number but the first, so 16 numbers give 15
				// separators and no empty piece at either end. The doubled backslashes put a
				// literal backslash and t into the file, which the INI reader turns into tabs.
				std::snprintf(buf, sizeof(buf), "%s%.17g", k ? "\\t\\t" : "", numbers[k]);
				text += buf;
			}
			return text;
		}

		void write(const std::string& path) const
		{
			// Replaces an earlier file of the same name, so tests can reuse one path for several
			// variants.
			std::ofstream out(path, std::ios::binary | std::ios::trunc);
			out << "[General]\n";
			const auto set = [&](const std::string& key, const std::string& value) {
				if (key != omit)
					out << key << "=" << value << "\n";
			};
			set("CArmTrackerToCamTrafo", cArmToCameraText.empty() ? matrixText(cArmToCamera) : cArmToCameraText);
			set("CArmTrackerToImageTrafo", matrixText(cArmToImage));
			set("PatientTrackerToCamTrafo", matrixText(patientToCamera));
			set("FocalPoint", focalPoint);
			set("SensorPixelSize", pixelSize);
		}
	};
}

TEST_F(ConeBeamGeometryFiles, TrackerFileAppendsOneFrame)
{
	TrackerFile file;
	// Index 14 is column 3, row 2, because 14 = 3 * 4 + 2.
	file.cArmToCamera[14] = 50; // numbers run column by column: a translation by 50 along z
	file.write(path("frame.dat"));
	CT::ConeBeamGeometry g;
	g.frameIsoMatrices = {Eigen::Matrix4d::Identity()};
	Log::Capture capture(0);
	ASSERT_TRUE(g.loadMatrices(path("frame.dat"), 1000, 500, CT::ConeBeamGeometry::IniFormat));
	// Pixels times pixel size: 1000 * 0.2 = 200 across and 500 * 0.2 = 100 down.
	EXPECT_DOUBLE_EQ(g.detSizeX, 200);
	EXPECT_DOUBLE_EQ(g.detSizeY, 100);
	// The shift puts the detector at z = 50 and the focal point at z = 1050; 550 lies halfway
	// between them.
	EXPECT_LT((g.isoMatRotCtr - Eigen::Vector3d(0, 0, 550)).norm(), 1e-9);
	ASSERT_EQ(g.projectionMatrices.size(), 1u);
	// A tracker file adds a frame and leaves the iso-matrices alone, while the projection formats
	// replace the frames and clear that list.
	EXPECT_EQ(g.frameIsoMatrices.size(), 1u);
	EXPECT_EQ(capture.count("Loading ini geometry format."), 1u);
	// The detector corners (in camera coordinates, shifted by 50 along z) are the image corners,
	// the top-left one at NDC (-1, 1).
	const Eigen::Vector4d corner = g.matrix(0, 1) * Eigen::Vector4d(-100, 50, 50, 1);
	EXPECT_LT((corner.head<2>() / corner.w() - Eigen::Vector2d(-1, 1)).norm(), 1e-9);
	// This point lies on the line from the focal point to the detector's centre, so it must land
	// in the middle of the image at whatever depth it is chosen.
	const Eigen::Vector4d centre = g.matrix(0, 1) * Eigen::Vector4d(0, 0, 300, 1);
	EXPECT_LT((centre.head<2>() / centre.w()).norm(), 1e-9);

	// Loading the same file again adds a second frame, and both matrix lists must grow together.
	ASSERT_TRUE(g.loadMatrices(path("frame.dat"), 1000, 500, CT::ConeBeamGeometry::IniFormat));
	EXPECT_EQ(g.projectionMatrices.size(), 2u);
	EXPECT_EQ(g.modelMatrices.size(), 2u);

	// A name outside Latin-1 reaches the same file.
	file.write(path("aufnahme_\xc3\xa4\xe2\x82\xac.dat"));
	ASSERT_TRUE(g.loadMatrices(path("aufnahme_\xc3\xa4\xe2\x82\xac.dat"), 1000, 500, CT::ConeBeamGeometry::IniFormat));
	EXPECT_EQ(g.projectionMatrices.size(), 3u);
}

TEST_F(ConeBeamGeometryFiles, BrokenTrackerFilesAreRefusedWithoutChanges)
{
	struct Case
	{
		const char* name;
		// Spoils one thing in an otherwise valid file, so the refusal can be traced to that
		// change.
		std::function<void(TrackerFile&)> edit;
	};
	// In the case with a non-numeric piece, substr(1) removes the leading 1 and "abc" takes its
	// place. There are still 16 pieces, so the count is right and only the conversion can fail.
	// The all-zero matrix has no inverse, and a focal point at the origin lies in the detector
	// plane, leaving no distance to project over.
	const Case cases[] = {
		{"missing key", [](TrackerFile& f) { f.omit = "CArmTrackerToImageTrafo"; }},
		{"missing pixel size", [](TrackerFile& f) { f.omit = "SensorPixelSize"; }},
		{"17 numbers", [](TrackerFile& f) { f.cArmToCamera.push_back(1); }},
		{"15 numbers", [](TrackerFile& f) { f.patientToCamera.pop_back(); }},
		{"four focal point numbers", [](TrackerFile& f) { f.focalPoint = "0, 0, 1000, 5"; }},
		{"pixel size not a number", [](TrackerFile& f) { f.pixelSize = "abc"; }},
		{"matrix piece not a number", [](TrackerFile& f) { f.cArmToCameraText = "abc" + TrackerFile::matrixText(f.cArmToCamera).substr(1); }},
		{"singular image frame", [](TrackerFile& f) { f.cArmToImage.assign(16, 0.0); }},
		{"focal point on the detector", [](TrackerFile& f) { f.focalPoint = "0, 0, 0"; }},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		// Made anew for each case so that edits do not add up.
		TrackerFile file;
		c.edit(file);
		file.write(path("frame.dat"));
		CT::ConeBeamGeometry g = populatedGeometry();
		Log::Capture capture(0);
		EXPECT_FALSE(g.loadMatrices(path("frame.dat"), 1000, 500, CT::ConeBeamGeometry::IniFormat));
		expectUnchanged(g);
		EXPECT_EQ(capture.entries("CT.ConeBeamGeometry", Log::Error).size(), 1u);
	}
	// Only lower-case ".dat" names are tracker files.
	TrackerFile().write(path("frame.DAT"));
	// The file content is valid here, so the upper-case ending is the only reason to refuse it.
	CT::ConeBeamGeometry g = populatedGeometry();
	Log::Capture capture(0);
	EXPECT_FALSE(g.loadMatrices(path("frame.DAT"), 1000, 500, CT::ConeBeamGeometry::IniFormat));
	EXPECT_EQ(capture.count("Incompatible file name for the ini geometry format: " + path("frame.DAT")), 1u);
	expectUnchanged(g);
}
