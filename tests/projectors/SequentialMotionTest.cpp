// Motion statistics of a sequential registration: similarity ratios, frame choice, ground-truth
// analysis and the error report, as one table of cases on a four-frame projection set.
#include "projectors/SequentialMotion.h"

#include "host/core/LogCapture.h"
#include "tests/data/ConeBeamMetadataTestSets.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{
	using namespace Kestrion;
	using CT::ConeBeamFramePars;
	using CT::ConeBeamMetadata;
	using CT::SequentialMotion;

	constexpr int frames = 4;

	// A pure translation along x: the offset sits in the last column of the homogeneous matrix.
	Eigen::Matrix4d shift(double x)
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m(0, 3) = x;
		return m;
	}

	// Refers into the set's own metadata, so writes through it change the set. The set must carry
	// cone-beam metadata, since the result of get() is used unchecked.
	ConeBeamFramePars& pars(SharedImageSet& set) { return ConeBeamMetadata::get(set)->geometry().framePars; }

	/// A projection set whose last frame is moved 3 mm along x (none without `moved`).
	std::unique_ptr<SharedImageSet> projections(bool moved)
	{
		auto set = CT::TestSets::projectionSet(frames);
		if (moved)
			pars(*set).setIsoMatrix(frames - 1, shift(3.0));
		return set;
	}

	struct Case
	{
		const char* name;
		bool moved;
		std::function<void(SequentialMotion&, SharedImageSet&)> check;
	};

	TEST(SequentialMotion, EdgeCases)
	{
		const Case cases[] = {
			{"identity poses carry no ground truth and report nothing", false,
				[](SequentialMotion& m, SharedImageSet&) {
					EXPECT_TRUE(m.groundTruth().empty());
					// Starts with one entry to show that an analysis without ground truth returns
					// before resizing the caller's vector.
					std::vector<bool> flags{true};
					EXPECT_TRUE(m.analyzeGroundTruth(&flags).empty());
					EXPECT_EQ(flags.size(), 1u);
					Log::Capture capture(Log::Trace);
					EXPECT_EQ(m.computeError(7, false, false), 0.0);
					EXPECT_TRUE(capture.entries("CT.SequentialMotion").empty());
					EXPECT_TRUE(m.history().empty());
				}},
			{"first similarity 0 gives 0 % and no motion", false,
				[](SequentialMotion& m, SharedImageSet&) {
					// A percentage relative to 0 cannot be formed, so row 0 records 0 and the call
					// reports no motion, while row 2 still keeps the second similarity. Rows are
					// indexed first, frames second.
					EXPECT_FALSE(m.setSimRatio(1, 0.0, 5.0, 0));
					EXPECT_EQ(m.simRatios()[0][1], 0.0);
					EXPECT_EQ(m.simRatios()[2][1], 5.0);
					ASSERT_EQ(m.simRatios()[0].size(), size_t(frames));
				}},
			{"one percent improvement moves the frame", false,
				[](SequentialMotion& m, SharedImageSet&) {
					// From 1.0 to 1.01 is 1 percent. The second call, with the same similarities
					// but a last argument of 1, records 1.122, so row 0 does not always hold the
					// plain percentage.
					EXPECT_TRUE(m.setSimRatio(2, 1.0, 1.01, 0));
					EXPECT_NEAR(m.simRatios()[0][2], 1.0, 1e-12);
					EXPECT_TRUE(m.setSimRatio(2, 1.0, 1.01, 1));
					EXPECT_NEAR(m.simRatios()[0][2], 1.122, 1e-12);
				}},
			{"frames outside the set are ignored", false,
				[](SequentialMotion& m, SharedImageSet&) {
					// Index 4 is one past the last frame and -1 one before the first. Neither may
					// even create the table.
					EXPECT_FALSE(m.setSimRatio(frames, 1.0, 2.0, 0));
					EXPECT_FALSE(m.setSimRatio(-1, 1.0, 2.0, 0));
					EXPECT_TRUE(m.simRatios().empty());
				}},
			{"only improvements above the threshold are kept, every listed frame is tagged", false,
				[](SequentialMotion& m, SharedImageSet& set) {
					// The double nearest to 1.005 is slightly smaller than 1.005, so the gain
					// falls short of the threshold; 1.006 on the next line clears it.
					m.setSimRatio(0, 1.0, 1.005, 0); // just below 0.5 %
					m.setSimRatio(1, 1.0, 1.006, 0);
					// Set beforehand so that clearing the tag of a rejected frame can be seen.
					pars(set).setMotionTag(0, true);
					std::vector<int> chosen{0, 1};
					ConeBeamFramePars::MatrixList matrices{shift(1), shift(2)};
					// Both lists shrink in place and stay paired by index: frames 0 and 1 with
					// shifts 1 and 2 become frame 1 with shift 2.
					m.chooseFramesToUse(chosen, matrices);
					EXPECT_EQ(chosen, std::vector<int>{1});
					ASSERT_EQ(matrices.size(), 1u);
					EXPECT_EQ(matrices[0](0, 3), 2.0);
					EXPECT_FALSE(pars(set).hasMotion(0));
					EXPECT_TRUE(pars(set).hasMotion(1));
				}},
			{"choosing before any ratio was recorded keeps nothing", false,
				[](SequentialMotion& m, SharedImageSet& set) {
					std::vector<int> chosen{3, 2};
					ConeBeamFramePars::MatrixList matrices{shift(1), shift(2)};
					m.chooseFramesToUse(chosen, matrices);
					EXPECT_TRUE(chosen.empty());
					EXPECT_TRUE(matrices.empty());
					EXPECT_FALSE(pars(set).hasMotion(3));
				}},
			{"frame 0 is compared with the last frame", true,
				[](SequentialMotion& m, SharedImageSet&) {
					std::vector<bool> moved;
					std::vector<double> change, absolute;
					// The returned flags and `change` compare each frame with its predecessor,
					// wrapping round at frame 0; `moved` and `absolute` look at a frame's own
					// pose. The shift of frame 3 therefore shows up twice in the first pair, at
					// frames 0 and 3, and once in the second.
					EXPECT_EQ(m.analyzeGroundTruth(&moved, &change, &absolute), (std::vector<bool>{true, false, false, true}));
					EXPECT_EQ(moved, (std::vector<bool>{false, false, false, true}));
					EXPECT_EQ(change, (std::vector<double>{3, 0, 0, 3}));
					EXPECT_EQ(absolute, (std::vector<double>{0, 0, 0, 3}));
				}},
			{"a component outside 0..5 averages all six over 6 n", true,
				[](SequentialMotion& m, SharedImageSet& set) {
					// The true pose was taken when `m` was built, so resetting the set now leaves
					// an error of 3 mm in component 0 of one frame. Averaged over six components
					// and four frames that is 3 / 24 = 0.125, for component 0 alone 3 / 4 = 0.75,
					// and for component 1 nothing.
					pars(set).setIsoMatrix(frames - 1, Eigen::Matrix4d::Identity());
					EXPECT_DOUBLE_EQ(m.computeError(7, false, true), 3.0 / (6 * frames));
					EXPECT_DOUBLE_EQ(m.computeError(-1, false, true), 3.0 / (6 * frames));
					EXPECT_DOUBLE_EQ(m.computeError(0, false, true), 3.0 / frames);
					EXPECT_EQ(m.computeError(1, false, true), 0.0);
				}},
			{"the report gives the remaining motion with three digits", true,
				[](SequentialMotion& m, SharedImageSet& set) {
					// 1 mm of the true 3 mm is recovered, so 2 of 3 remain: 66.7 % in the text and
					// 2/3 in the last history entry.
					pars(set).setIsoMatrix(frames - 1, shift(1.0));
					pars(set).setMotionTag(frames - 1, true);
					m.setSimRatio(3, 1.0, 1.02, 0);
					Log::Capture capture(Log::Info);
					m.computeError(7, true, false);
					EXPECT_EQ(capture.count("Remaining motion 66.7% per frame, 66.7% per motion frame, 66.7% per moved frame"), 1u);
					EXPECT_EQ(capture.count("Found 1/1 frames with absolute motion, 0 false positives"), 1u);
					// The report counts frames from 1, so index 3 appears as frame 4.
					EXPECT_EQ(capture.count("Smallest found relative motion sum 3 in frame 4"), 1u);
					ASSERT_EQ(m.history().size(), 5u);
					EXPECT_NEAR(m.history()[4], 2.0 / 3.0, 1e-12);
				}},
			{"the last-first difference is taken against the last ground-truth pose", true,
				[](SequentialMotion& m, SharedImageSet&) {
					// The last true pose is 3 mm along x, so 4 - 3 leaves 1, and the mean over six
					// components is 1/6.
					const double pose[6] = {4, 0, 0, 0, 0, 0};
					Log::Capture capture(Log::Info);
					m.printLastFirstDiff(pose);
					EXPECT_EQ(capture.count("Last-first diff: 1 0 0 0 0 0 (abs. mean 0.166667)"), 1u);
				}},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			auto set = projections(c.moved);
			// Built after the set was prepared, because the poses found at this moment become the
			// ground truth; checks that alter the set later are measured against them. Each case
			// gets a fresh pair, so no ratios or tags carry over.
			SequentialMotion motion(*set);
			c.check(motion, *set);
		}
	}

	TEST(SequentialMotion, SetWithoutConeBeamMetadataHasNoGroundTruthAndNothingToTag)
	{
		// Plain images without geometry, so `pars` must not be called on this set.
		SharedImageSet set;
		for (int i = 0; i < frames; ++i)
			set.add(std::make_unique<TypedImage<float>>(2, 2));
		SequentialMotion motion(set);
		EXPECT_TRUE(motion.groundTruth().empty());
		// Recording and choosing need only the frame count and the similarities: the gain is kept
		// and frame 0 stays chosen, though there is no tag to write.
		EXPECT_TRUE(motion.setSimRatio(0, 1.0, 2.0, 0));
		std::vector<int> chosen{0};
		ConeBeamFramePars::MatrixList matrices{Eigen::Matrix4d::Identity()};
		motion.chooseFramesToUse(chosen, matrices);
		EXPECT_EQ(chosen, std::vector<int>{0});
		EXPECT_EQ(motion.computeError(7, false, false), 0.0);
	}
}
