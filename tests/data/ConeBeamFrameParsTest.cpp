#include "data/ConeBeamFramePars.h"

#include "host/core/LogCapture.h"
#include "host/lib/Pose.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

using namespace Kestrion;
using Eigen::Matrix4d;

namespace
{
	constexpr const char* kCategory = "CT.ConeBeamFramePars";

	Matrix4d poseMatrix(double tx, double ty, double tz, double ax, double ay, double az)
	{
		return Pose::eulerToMat(Eigen::Vector3d(tx, ty, tz), Eigen::Vector3d(ax, ay, az));
	}

	Matrix4d shiftAlongX(double x) { return Pose::translationMatrix(Eigen::Vector3d(x, 0, 0)); }

	CT::ConeBeamFramePars withFlags(const std::vector<int>& flags)
	{
		CT::ConeBeamFramePars f;
		for (size_t i = 0; i < flags.size(); ++i)
			f.setMotionTag(int(i), flags[i] != 0);
		return f;
	}

	std::vector<int> flagsOf(const CT::ConeBeamFramePars& f, int n)
	{
		std::vector<int> flags;
		for (int i = 0; i < n; ++i)
			flags.push_back(f.hasMotion(i) ? 1 : 0);
		return flags;
	}

	std::vector<std::string> infoMessages(const Log::Capture& capture)
	{
		std::vector<std::string> messages;
		for (const auto& e : capture.entries(kCategory, Log::Info))
			messages.push_back(e.message);
		return messages;
	}
}

TEST(ConeBeamFrameParsIso, KeyFramesHoldUntilTheNextLargerKey)
{
	const Matrix4d a = poseMatrix(1, 2, 3, 10, 0, 0), b = poseMatrix(-4, 0, 2, 0, 5, 30), c = poseMatrix(0, 7, 0, -20, 0, 3);
	CT::ConeBeamFramePars f;
	f.addIsoMatrix(10, b, false);
	f.addIsoMatrix(0, a, false);
	EXPECT_EQ(f.isoMat(9), a);
	EXPECT_EQ(f.isoMat(10), b);
	EXPECT_EQ(f.isoMat(100), b);
	EXPECT_EQ(f.isoMat(-1), Matrix4d::Identity());

	// A single-frame override leaves its neighbours as they were, and a second one only replaces it.
	CT::ConeBeamFramePars single;
	single.addIsoMatrix(0, a, false);
	single.setIsoMatrix(7, b);
	EXPECT_EQ(single.isoFrames(), (std::vector<int>{0, 7, 8}));
	EXPECT_EQ(single.isoMat(6), a);
	EXPECT_EQ(single.isoMat(7), b);
	EXPECT_EQ(single.isoMat(8), a);
	single.setIsoMatrix(7, c);
	EXPECT_EQ(single.isoFrames(), (std::vector<int>{0, 7, 8}));
	EXPECT_EQ(single.isoMat(7), c);
	// An override just before an existing key frame, and on an existing key frame.
	single.setIsoMatrix(-1, b);
	EXPECT_EQ(single.isoFrames(), (std::vector<int>{-1, 0, 7, 8}));
	single.setIsoMatrix(8, c);
	EXPECT_EQ(single.isoFrames(), (std::vector<int>{-1, 0, 7, 8, 9}));
	EXPECT_EQ(single.isoMat(8), c);
	EXPECT_EQ(single.isoMat(9), a);

	// Removing a key frame takes its jump out of the later matrices.
	CT::ConeBeamFramePars removal;
	removal.addIsoMatrix(0, a, false);
	removal.addIsoMatrix(5, b, false);
	removal.addIsoMatrix(9, c, false);
	removal.removeIsoMatrix(5);
	EXPECT_EQ(removal.isoFrames(), (std::vector<int>{0, 9}));
	EXPECT_LT((removal.isoMat(9) - c * b.inverse() * a).norm(), 1e-12);
	removal.removeIsoMatrix(42); // not a key frame: nothing
	EXPECT_EQ(removal.isoFrames().size(), 2u);
}

TEST(ConeBeamFrameParsBlocks, DefineBlocksExample)
{
	CT::ConeBeamFramePars f = withFlags({0, 0, 1, 0, 0, 1, 1, 0});
	Log::Capture capture(Log::Info);
	EXPECT_EQ(f.defineBlocks(1), 3);
	EXPECT_EQ(infoMessages(capture), (std::vector<std::string>{"All blocks without motion > 1:", "0 - 1, size 2", "2 - 4, size 3", "6 - 7, size 2",
										  "Largest block without motion starting at 2, size 3", "1 of 8 are not in blocks."}));
	EXPECT_EQ(f.isoFrames(), (std::vector<int>{0, 6}));
	for (const Matrix4d& m : f.isoMatrices())
		EXPECT_EQ(m, Matrix4d::Identity());
	EXPECT_EQ(f.isoReferenceZone(), (std::vector<int>{2, 4}));
	EXPECT_EQ(flagsOf(f, 8), (std::vector<int>{0, 0, 0, 0, 0, 1, 0, 0}));
	// Inside the reference zone the stored matrices do not apply.
	f.addIsoMatrix(0, shiftAlongX(5), false);
	EXPECT_EQ(f.isoMatrix(1), shiftAlongX(5));
	EXPECT_EQ(f.isoMatrix(3), Matrix4d::Identity());

	// Frame 0 always opens a block, flagged or not.
	CT::ConeBeamFramePars short_ = withFlags({0, 1, 0});
	EXPECT_EQ(short_.defineBlocks(0), 2);
	EXPECT_EQ(short_.isoFrames(), (std::vector<int>{0}));
	EXPECT_EQ(short_.isoReferenceZone(), (std::vector<int>{1, 2}));
}

TEST(ConeBeamFrameParsBlocks, ParameterSetsSpreadTheCorrectionOverEachRun)
{
	// Steps and key frames as a file load leaves them; then blocks between motion.
	const std::vector<int> keys{0, 2, 4, 6};
	CT::ConeBeamFramePars f = withFlags({0, 0, 1, 0, 0, 0, 1, 0});
	for (int key : keys)
	{
		const Matrix4d step = key == 0 ? shiftAlongX(1) : Matrix4d::Identity();
		f.addIsoMatrix(key, shiftAlongX(1), false, &step);
	}
	f.defineBlocks(1);
	ASSERT_TRUE(f.isBlockForm());
	ASSERT_EQ(f.isoMatrixCount(), 2);
	EXPECT_EQ(f.isoBlocks(), (std::vector<int>{0, 1, 6, 7}));

	// Parameter sets of the blocks read back the matrices at the blocks' first frames.
	double pars[12] = {};
	EXPECT_EQ(f.isoMatrixParsAll(pars), 2);
	EXPECT_LT((f.computeMat(pars, 0) - shiftAlongX(1)).norm(), 1e-12);
	EXPECT_EQ(f.isoReferenceZone(), (std::vector<int>{2, 5}));
	// Block 0 moves to x = 4 and block 1 to x = 7. Key 2 opens the reference zone and keeps its
	// matrix; key 4, between it and block 1, takes half of the way to block 1's target.
	pars[0] = 4;
	pars[6] = 7;
	f.setIsoPars(12, pars);
	const double expected[] = {4, 1, 4, 7};
	for (size_t k = 0; k < keys.size(); ++k)
		EXPECT_LT((f.isoMatrices()[k] - shiftAlongX(expected[k])).norm(), 1e-12) << "key " << keys[k];
}

TEST(ConeBeamFrameParsBlocks, RunBetweenAnchorsFollowsItsStepsWithAnEvenlyGrowingCorrection)
{
	// Blocks start at frames 0 (anchor of parameter set 0) and 8 (set 1); the largest block starts
	// at frame 1, which is no key frame. Keys 3 and 5 lie between the anchors.
	CT::ConeBeamFramePars f = withFlags({0, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0});
	const std::vector<int> keys{0, 3, 5, 8};
	const CT::ConeBeamFramePars::MatrixList steps{poseMatrix(1, 2, 3, 10, 20, 30), poseMatrix(4, -5, 6, -15, 5, 40), poseMatrix(-7, 8, 9, 25, -10, 5), poseMatrix(2, 0, -3, 5, 35, -20)};
	Matrix4d chain = Matrix4d::Identity();
	for (size_t k = 0; k < keys.size(); ++k)
	{
		chain = steps[k] * chain;
		f.addIsoMatrix(keys[k], chain, false, &steps[k]);
	}
	f.defineBlocks(0);
	ASSERT_EQ(f.isoBlocks(), (std::vector<int>{0, 0, 8, 10}));
	ASSERT_EQ(f.isoReferenceZone(), (std::vector<int>{1, 6}));

	const Matrix4d a0 = poseMatrix(10, 0, 5, 0, 30, 0), a1 = poseMatrix(-20, 15, 0, 45, -30, 60);
	double pars[12];
	f.computePars(a0, pars, 0);
	f.computePars(a1, pars, 1);
	f.setIsoPars(12, pars);
	const auto& iso = f.isoMatrices();
	EXPECT_LT((iso[0] - a0).norm(), 1e-9);
	EXPECT_LT((iso[3] - a1).norm(), 1e-9);
	// Between the anchors each key keeps its chain of steps from the first anchor; on the volume's
	// side the correction towards the second anchor grows by equal screw steps.
	const Matrix4d unspread = steps[3] * steps[2] * steps[1] * a0;
	const Matrix4d third = Pose::fractionalMotion(unspread.inverse() * a1, 1.0 / 3.0);
	EXPECT_LT((iso[1] - steps[1] * a0 * third).norm(), 1e-9);
	EXPECT_LT((iso[2] - steps[2] * steps[1] * a0 * third * third).norm(), 1e-9);
}

TEST(ConeBeamFrameParsBlocks, AffineParameterSetsAreTwelveValues)
{
	CT::ConeBeamFramePars f;
	f.resize(2);
	f.setAffineMode(true);
	f.addIsoMatrix(0, Matrix4d::Identity(), false);
	f.addIsoMatrix(1, Matrix4d::Identity(), false);
	// 18 values are one whole set and half of another: only the whole set is used.
	std::vector<double> values(18, 0.0);
	values[0] = 3;
	values[6] = 0.5; // scale x by 1.5
	values[12] = 99;
	f.setIsoPars(18, values.data());
	EXPECT_DOUBLE_EQ(f.isoMatrices()[0](0, 3), 3.0);
	EXPECT_DOUBLE_EQ(f.isoMatrices()[0](0, 0), 1.5);
	EXPECT_EQ(f.isoMatrices()[1], Matrix4d::Identity());
	std::vector<double> back(24, 0.0);
	EXPECT_EQ(f.isoMatrixParsAll(back.data()), 2);
	for (int k = 0; k < 12; ++k)
		EXPECT_NEAR(back[size_t(k)], values[size_t(k)], 1e-12) << k;
}

TEST(ConeBeamFrameParsDetector, ValuesStayWithinTheRecordsFrames)
{
	CT::ConeBeamFramePars f;
	f.resize(3);
	const double v[12] = {1.5, 0, 0, 0, 0, 0.25, 0.1, 0, 0, 0, 0, 0.2};
	double out[12] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
	// Frames the record does not have are refused and nothing is written or read.
	EXPECT_FALSE(f.setDetPars(3, v, 6));
	EXPECT_FALSE(f.setDetPars(-1, v, 6));
	EXPECT_FALSE(f.detPars(3, out, 6));
	EXPECT_FALSE(f.detPars(-1, out, 6));
	EXPECT_EQ(out[0], 7.0);
	EXPECT_EQ(f.frameCount(), 3);

	EXPECT_TRUE(f.setDetPars(1, v, 12)); // no affine values yet: the last six are skipped
	EXPECT_TRUE(f.detPars(1, out, 12));
	EXPECT_EQ(out[0], 1.5);
	EXPECT_EQ(out[5], 0.25);
	EXPECT_EQ(out[6], 7.0);
	EXPECT_LT((f.detMatrix(1) - Pose::eulerToMat(v)).norm(), 1e-15);
	EXPECT_EQ(f.detMatrix(3), Matrix4d::Identity());

	// Negative frames are ignored by the growing setters.
	f.setMotionTag(-1, true);
	f.setSplitAngle(-2, 4.0);
	f.setDetPar(-1, 0, 3.0);
	f.setDetMatrix(-1, shiftAlongX(2));
	EXPECT_FALSE(f.hasAnyMotion());
	EXPECT_EQ(f.splitAngle(-2), 0.0);
	EXPECT_EQ(f.frameCount(), 3);

	// Affine mode: new frames after a resize have none and use the Euler form.
	f.setAffineMode(true);
	EXPECT_TRUE(f.setDetPars(1, v, 12));
	f.resize(6);
	EXPECT_DOUBLE_EQ(f.detMatrix(1)(0, 0), Pose::affineToMat({1.5, 0, 0}, {0, 0, 0.25}, {0.1, 0, 0}, {0, 0, 0.2}, false)(0, 0));
	f.setDetPar(5, 0, 2.0);
	f.setDetPar(5, 6, 9.0); // frame 5 has no affine values: ignored
	EXPECT_EQ(f.detMatrix(5), shiftAlongX(2));

	std::vector<int> frames;
	CT::ConeBeamFramePars::MatrixList matrices;
	EXPECT_EQ(f.detMatrixAll(frames, matrices), 2);
	EXPECT_EQ(frames, (std::vector<int>{1, 5}));
	EXPECT_EQ(flagsOf(f, 6), (std::vector<int>{0, 1, 0, 0, 0, 1}));
}

TEST(ConeBeamFrameParsRecord, ClearTogglesFlagsAndCopiesOwnTheirTracking)
{
	CT::ConeBeamFramePars f;
	f.resize(10);
	f.setDetPar(4, 2, 1.0);
	f.addIsoMatrix(3, shiftAlongX(1), false);
	{
		Log::Capture capture(Log::Info);
		f.clear();
		EXPECT_EQ(capture.count("Marked all frames."), 1u);
	}
	EXPECT_EQ(f.motionFrames().size(), 10u);
	EXPECT_EQ(f.detMatrix(4), Matrix4d::Identity());
	EXPECT_TRUE(f.isoFrames().empty());
	f.clear();
	EXPECT_FALSE(f.hasAnyMotion());

	auto* s = new TrackingSequence;
	s->add(shiftAlongX(3));
	f.setTrackingSequence(s, 2, 50);
	EXPECT_EQ(f.trackingCount(), 3);
	EXPECT_EQ(f.trackingStart(), (std::vector<int>{0, 0, 50}));
	EXPECT_EQ(f.tracking(0), nullptr);
	{
		const CT::ConeBeamFramePars copy(f);
		ASSERT_NE(copy.tracking(2), nullptr);
		EXPECT_NE(copy.tracking(2), s);
		EXPECT_EQ(copy.tracking(2)->rawMatrix(0), shiftAlongX(3));
	}
	EXPECT_EQ(f.tracking(2)->rawMatrix(0), shiftAlongX(3)); // the copy's end left ours intact
	f.setTrackingSequence(nullptr, 2, 0);
	EXPECT_EQ(f.trackingCount(), 0);
}

TEST(ConeBeamFrameParsTracking, TrackedPoseModulatesTheIsoMatrix)
{
	CT::ConeBeamFramePars f;
	auto* first = new TrackingSequence;
	auto* second = new TrackingSequence;
	for (int k = 0; k < 4; ++k)
	{
		first->add(shiftAlongX(k));
		second->add(shiftAlongX(10 + k));
	}
	f.setTrackingSequence(first, 0, 0);
	f.setTrackingSequence(second, 1, 3);
	f.addIsoMatrix(0, poseMatrix(0, 0, 0, 0, 0, 90), false);
	EXPECT_EQ(f.isoMatrix(-1), Matrix4d::Identity());
	EXPECT_EQ(f.isoMatrix(1), shiftAlongX(1) * poseMatrix(0, 0, 0, 0, 0, 90));
	EXPECT_EQ(f.isoMatrix(4), shiftAlongX(11) * poseMatrix(0, 0, 0, 0, 0, 90));

	// The registration makes slot 0's average pose the given one.
	const Matrix4d r = poseMatrix(1, 2, 3, 0, 0, 20);
	f.setTrackingDelayAndRegistration(0.5, r, 0);
	EXPECT_EQ(first->temporalOffset(), 0.5);
	const Matrix4d average = shiftAlongX(1.5);
	EXPECT_LT((first->calibration() - average.inverse() * r).norm(), 1e-12);
	EXPECT_LT((first->registration() - r.inverse()).norm(), 1e-12);

	// Without a sequence in slot 0 there is nothing to register against: nothing changes.
	CT::ConeBeamFramePars noFirst;
	auto* only = new TrackingSequence;
	only->add(shiftAlongX(2));
	noFirst.setTrackingSequence(only, 1, 0);
	noFirst.setTrackingDelayAndRegistration(2.0, r, 1);
	EXPECT_EQ(only->temporalOffset(), 0.0);
	EXPECT_EQ(only->calibration(), Matrix4d::Identity());

	// Time stamps shorter than slot 0's samples: only the stamped samples are averaged.
	CT::ConeBeamFramePars stamped;
	auto* timed = new TrackingSequence;
	for (int k = 0; k < 4; ++k)
		timed->add(shiftAlongX(k), double(k));
	stamped.setTrackingSequence(timed, 0, 0);
	stamped.setTrackingTimestamps({0.0, 1.0});
	stamped.setTrackingDelayAndRegistration(0.0, Matrix4d::Identity(), 0);
	EXPECT_LT((timed->calibration() - shiftAlongX(-0.5)).norm(), 1e-12);
	EXPECT_EQ(timed->registration(), Matrix4d::Identity());
}

class ConeBeamFrameParsFiles : public ::testing::Test
{
protected:
	void SetUp() override
	{
		m_dir = std::filesystem::temp_directory_path() /
			("kestrion_frame_pars_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name()) / "nested";
		std::filesystem::remove_all(m_dir.parent_path());
	}
	void TearDown() override { std::filesystem::remove_all(m_dir.parent_path()); }

	std::string read(const char* name) const
	{
		std::ifstream in(m_dir / name, std::ios::binary);
		std::stringstream s;
		s << in.rdbuf();
		return s.str();
	}

	void write(const char* name, const std::string& text) const
	{
		std::ofstream out(m_dir / name, std::ios::binary);
		out << text;
	}

	std::filesystem::path m_dir;
};

TEST_F(ConeBeamFrameParsFiles, ExampleRecordWritesThreeFilesInTheNamedFolder)
{
	const auto cwd = std::filesystem::current_path();
	CT::ConeBeamFramePars f;
	f.resize(3);
	f.setMotionTag(1, true);
	f.resizeMotion(3);
	const double v[6] = {1.5, 0, 0, 0, 0, 0.25};
	f.setDetPars(1, v, 6);
	f.addIsoMatrix(0, Matrix4d::Identity(), false);
	ASSERT_TRUE(f.save(m_dir.string()));
	EXPECT_EQ(read("MotionDetected.txt"), "0\n1\n0\n");
	EXPECT_EQ(read("MotionDetPars.txt"), "0 0 0 0 0 0\n1.5 0 0 0 0 0.25\n0 0 0 0 0 0\n");
	EXPECT_EQ(read("IsoMatrices.txt"), "0 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 \n");
	EXPECT_FALSE(std::filesystem::exists(cwd / "MotionDetected.txt"));
}

TEST_F(ConeBeamFrameParsFiles, SavedRecordsReadBackExactly)
{
	std::mt19937 rng(7);
	std::uniform_real_distribution<double> value(-200.0, 200.0);
	CT::ConeBeamFramePars f;
	f.resize(5);
	for (int i = 0; i < 5; ++i)
	{
		double v[6];
		for (double& x : v)
			x = value(rng) / 3.0;
		f.setDetPars(i, v, 6);
		f.setMotionTag(i, i % 2 == 1);
	}
	for (int key : {0, 3})
		f.addIsoMatrix(key, poseMatrix(value(rng), value(rng), value(rng), value(rng) / 3, value(rng) / 5, value(rng)), false);
	ASSERT_TRUE(f.save(m_dir.string()));

	CT::ConeBeamFramePars back;
	back.resize(5);
	ASSERT_TRUE(back.load(m_dir.string()));
	for (int i = 0; i < 5; ++i)
	{
		double a[6], b[6];
		f.detPars(i, a, 6);
		back.detPars(i, b, 6);
		for (int k = 0; k < 6; ++k)
			EXPECT_EQ(a[k], b[k]) << "frame " << i;
		EXPECT_EQ(back.hasMotion(i), f.hasMotion(i));
	}
	EXPECT_EQ(back.isoFrames(), f.isoFrames());
	for (size_t k = 0; k < 2; ++k)
		EXPECT_EQ(back.isoMatrices()[k], f.isoMatrices()[k]);
	// Steps are rebuilt from the matrices.
	ASSERT_EQ(back.isoSteps().size(), 2u);
	EXPECT_EQ(back.isoSteps()[0], f.isoMatrices()[0]);
	EXPECT_LT((back.isoSteps()[1] * f.isoMatrices()[0] - f.isoMatrices()[1]).norm(), 1e-9);

	// A record without flags or key frames replaces the earlier files rather than leaving them.
	CT::ConeBeamFramePars empty;
	empty.resize(5);
	ASSERT_TRUE(empty.save(m_dir.string()));
	ASSERT_TRUE(back.load(m_dir.string()));
	EXPECT_FALSE(back.hasAnyMotion());
	EXPECT_TRUE(back.isoFrames().empty());
	EXPECT_EQ(back.detMatrix(1), Matrix4d::Identity());
}

TEST_F(ConeBeamFrameParsFiles, ShortAndMalformedFiles)
{
	std::filesystem::create_directories(m_dir);
	CT::ConeBeamFramePars f;
	f.resize(4);
	f.setMotionTag(3, true);
	f.addIsoMatrix(2, shiftAlongX(4), false);

	// Two flags for four frames: the others are clear. More than 6n values: the rest is ignored.
	write("MotionDetected.txt", "1\n1\n");
	write("MotionDetPars.txt", "1 2 3 4 5 6\n7 8 9 10 11 12\n13 14 15 16 17 18\n19 20 21 22 23 24\n25 26\n");
	write("IsoMatrices.txt", "");
	EXPECT_TRUE(f.load(m_dir.string()));
	EXPECT_EQ(flagsOf(f, 4), (std::vector<int>{1, 1, 0, 0}));
	double v[6];
	f.detPars(3, v, 6);
	EXPECT_EQ(v[5], 24.0);
	EXPECT_TRUE(f.isoFrames().empty());

	// Malformed files are refused and their parts keep what they held.
	f.addIsoMatrix(2, shiftAlongX(4), false);
	write("MotionDetected.txt", "0\n2\n");
	write("MotionDetPars.txt", "1 x 3\n");
	write("IsoMatrices.txt", "0 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 \n5 1 0 0\n");
	Log::Capture capture(Log::Warning);
	EXPECT_FALSE(f.load(m_dir.string()));
	EXPECT_EQ(capture.entries(kCategory, Log::Warning).size(), 3u);
	EXPECT_EQ(flagsOf(f, 4), (std::vector<int>{1, 1, 0, 0}));
	f.detPars(0, v, 6);
	EXPECT_EQ(v[1], 2.0);
	EXPECT_EQ(f.isoFrames(), (std::vector<int>{2}));

	// Files that are FIFOs are refused at once, never waited on, and their parts keep what they held.
	for (const char* name : {"MotionDetected.txt", "MotionDetPars.txt", "IsoMatrices.txt"})
	{
		std::filesystem::remove(m_dir / name);
		ASSERT_EQ(::mkfifo((m_dir / name).c_str(), 0600), 0);
	}
	capture.clear();
	EXPECT_FALSE(f.load(m_dir.string()));
	EXPECT_EQ(capture.count("Ignored " + (m_dir / "MotionDetPars.txt").string() + ": it is not a regular file."), 1u);
	EXPECT_EQ(capture.entries(kCategory, Log::Warning).size(), 3u);
	EXPECT_EQ(flagsOf(f, 4), (std::vector<int>{1, 1, 0, 0}));
	EXPECT_EQ(f.isoFrames(), (std::vector<int>{2}));
	for (const char* name : {"MotionDetected.txt", "MotionDetPars.txt", "IsoMatrices.txt"})
		std::filesystem::remove(m_dir / name);

	// A record without frames reads only the iso-matrices.
	CT::ConeBeamFramePars none;
	write("IsoMatrices.txt", "0 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 \n20 1 0 0 0 0 1 0 0 0 0 1 0 5 0 0 1 \n");
	EXPECT_TRUE(none.load(m_dir.string()));
	EXPECT_EQ(none.isoFrames(), (std::vector<int>{0, 20}));
	EXPECT_FALSE(none.hasAnyMotion());
	EXPECT_EQ(none.frameCount(), 0);
	EXPECT_EQ(none.isoMat(20)(0, 3), 5.0);
}
