// The registration's cost: which shots count, in which order, the pose penalty and creation.
#include "host/core/LogCapture.h"
#include "host/lib/Pose.h"
#include "tests/registration/RegistrationFixtures.h"

#include <cmath>

namespace Kestrion::CT::RegistrationTest
{
	// Each test gets its own phantom and five shots simulated from it. The registrations take both
	// as raw pointers, so they are locals of the test body and are gone before the fixture
	// releases the data.
	class CostTest : public RegistrationFixture
	{
	protected:
		void SetUp() override
		{
			RegistrationFixture::SetUp();
			m_volume = phantom(32, 90.0);
			ASSERT_TRUE(m_volume);
			// Simulated before the geometry is changed below: the pixels keep the true geometry,
			// while DRRs rendered later use the shifted one.
			m_shots = simulateShots(*m_volume, 5, 32);
			ASSERT_TRUE(m_shots);
			// Off the truth, so that every shot has a similarity of its own.
			geometry(*m_shots).reconOffsetX += 4.0;
			geometry(*m_shots).reconOffsetY -= 2.0;
		}

		/// Shot i's similarity, measured independently of the registration's bookkeeping.
		double similarityOf(Gl2D3DRegistration& reg, int i)
		{
			// The DRR can be one set shared by the shots, so the measurement has to finish before
			// the next computeDrr() renders over it.
			SharedImageSet* drr = reg.computeDrr(i);
			SimilarityMeasureWrapper measure(SimilarityMeasureWrapper::NormalizedCrossCorrelation);
			EXPECT_TRUE(drr && measure.setImage1(drr->get(0)) && measure.setImage2(m_shots->get(i)));
			return measure.compute();
		}

		std::unique_ptr<SharedImageSet> m_volume;
		std::unique_ptr<SharedImageSet> m_shots;
	};

	TEST_F(CostTest, MeanOverTheSelectedShots)
	{
		Gl2D3DRegistration reg(m_shots.get(), m_volume.get());
		// similarityOf() calls computeDrr() directly, so the DRRs are set up first.
		reg.initDrr();
		std::vector<double> v;
		for (int i = 0; i < 5; ++i)
			v.push_back(similarityOf(reg, i));
		// If shots 2 and 4 scored the same, a mean that used one of them twice would pass below.
		EXPECT_GT(std::abs(v[2] - v[4]), 1e-6) << "the shots must tell apart";
		for (double value : v)
			EXPECT_GT(value, 0.0) << "a similarity to maximise stays positive";

		// The sum is divided by the number of selected shots, here 2, not by the 5 in the set.
		m_shots->setSelection(Selection(std::vector<int>{2, 4}));
		EXPECT_NEAR(reg.evaluate(), (v[2] + v[4]) / 2, 1e-12);
		// An empty selection stands for the whole set, so the divisor becomes 5.
		m_shots->setSelection(Selection());
		EXPECT_NEAR(reg.evaluate(), (v[0] + v[1] + v[2] + v[3] + v[4]) / 5, 1e-12);

		// Half-resolution DRRs are compared with the halved shots.
		Log::Capture log(Log::Info);
		reg.p_halfResolution.setValue(true);
		const double half = reg.evaluate();
		EXPECT_TRUE(std::isfinite(half));
		EXPECT_GT(half, 1.0);
		// No initDrr() follows the switch: by the end of evaluate() the DRR is 32 / 2 = 16 pixels
		// wide.
		EXPECT_EQ(reg.drr(0)->get(0)->descriptor().width, 16);
		EXPECT_TRUE(log.entries("CT.Gl2D3DRegistration").empty());
	}

	TEST_F(CostTest, FocusShotIsMeasuredLast)
	{
		Gl2D3DRegistration reg(m_shots.get(), m_volume.get());
		// With a DRR per shot, each has its own signal, which tells which shot was rendered, and
		// each has its own similarity measure.
		reg.p_multipleDRRs.setValue(true);
		ASSERT_EQ(reg.drrCount(), 5);
		std::vector<int> order;
		for (int i = 0; i < 5; ++i)
			reg.drr(i)->get(0)->signalDataChanged.connect([&order, i](const SharedImage*) { order.push_back(i); });
		m_shots->setSelection(Selection(std::vector<int>{1, 3, 4}));
		reg.setLocalSimilarityImage(true);
		reg.similarityMeasures[1]->setMode(SimilarityMeasureWrapper::LocalNormalizedCrossCorrelation);
		reg.evaluate();
		// Of the selected shots 1, 3 and 4, the focus is 1: the others come first in ascending
		// order. Shots 0 and 2 are not selected and do not appear.
		EXPECT_EQ(order, (std::vector<int>{3, 4, 1}));
		// Only the focus shot's measurement (a local correlation here) gives the similarity image.
		ASSERT_EQ(reg.similarityImage()->size(), 1);
		EXPECT_EQ(reg.similarityImage()->get(0)->descriptor().width, 32);
	}

	TEST_F(CostTest, PosePenaltyAndEmptyCandidates)
	{
		Gl2D3DRegistration reg(m_shots.get(), m_volume.get());
		ConeBeamFramePars& pars = geometry(*m_shots).framePars;
		pars.resize(5);
		const double start[6] = {1.0, -2.0, 0.5, 0.2, 0.1, -0.3};
		// Frame 0 holds this pose before the plain cost is taken, so passing the same pose as a
		// candidate later leaves the geometry as it is.
		pars.setDetPars(0, start, 6);
		const double plain = reg.evaluate();
		ASSERT_TRUE(std::isfinite(plain));

		reg.setPosePenalty([](int, const double*) { return 2.0; });
		// The penalty is a factor on the cost. The candidate equals the current pose, so the
		// doubling comes from the penalty alone.
		EXPECT_NEAR(reg.evaluate(6, start, nullptr), 2.0 * plain, 1e-12);
		// Without a candidate there is no pose to judge, and the penalty stays out.
		EXPECT_NEAR(reg.evaluate(), plain, 1e-12);

		// Neither a null candidate nor an empty one writes or is penalised.
		EXPECT_NEAR(reg.evaluate(6, nullptr, nullptr), plain, 1e-12);
		// A count of 0 makes the candidate empty even though the pointer is valid; these values
		// must not reach the frame.
		const double elsewhere[6] = {9, 9, 9, 9, 9, 9};
		EXPECT_NEAR(reg.evaluate(0, elsewhere, nullptr), plain, 1e-12);
		double now[6];
		ASSERT_TRUE(pars.detPars(0, now, 6));
		for (int k = 0; k < 6; ++k)
			EXPECT_EQ(now[k], start[k]);
	}

	TEST_F(CostTest, WritesTheCandidateOfTheParameterMode)
	{
		Gl2D3DRegistration reg(m_shots.get(), m_volume.get());
		ConeBeamGeometry& g = geometry(*m_shots);
		g.framePars.resize(5);
		// Parameters 9 to 16 are moved by 0.5 and the first nine are handed back unchanged, yet
		// the whole vector has to read back exactly.
		std::vector<double> globals(17);
		for (int k = 0; k < 17; ++k)
			globals[size_t(k)] = g.par(k) + (k >= 9 ? 0.5 : 0.0);
		reg.p_parameterMode.setValue(Gl2D3DRegistration::Global);
		reg.evaluate(17, globals.data(), nullptr);
		for (int k = 0; k < 17; ++k)
			EXPECT_EQ(g.par(k), globals[size_t(k)]);

		const double pose[6] = {1, 2, 3, 4, 5, 6};
		// In this mode the six values are an Euler pose. It is stored as frame 0's matrix, hence
		// the tolerance where the globals compare exactly.
		reg.p_parameterMode.setValue(Gl2D3DRegistration::Iso);
		reg.evaluate(6, pose, nullptr);
		EXPECT_TRUE(g.framePars.isoMat(0).isApprox(Pose::eulerToMat(pose), 1e-12));
	}

	TEST_F(CostTest, NoShotToMeasureIsAFailureNotZeroOverZero)
	{
		auto empty = Utils::makeConeBeamData();
		Gl2D3DRegistration reg(empty.get());
		// NaN is neither less nor greater than a number, so such a comparison cannot rank it above
		// a real cost.
		EXPECT_TRUE(std::isnan(reg.evaluate()));
		EXPECT_FALSE(Gl2D3DRegistration::createCompatible(DataList{empty.get(), m_volume.get()}));
	}

	TEST_F(CostTest, CreateCompatibleNeedsShotsAndAVolume)
	{
		EXPECT_TRUE(Gl2D3DRegistration::createCompatible(DataList{m_shots.get(), m_volume.get()}));
		// The inputs are told apart by what they hold, not by their position.
		EXPECT_TRUE(Gl2D3DRegistration::createCompatible(DataList{m_volume.get(), m_shots.get()}));
		EXPECT_FALSE(Gl2D3DRegistration::createCompatible(DataList{m_shots.get()}));
		EXPECT_FALSE(Gl2D3DRegistration::createCompatible(DataList{m_shots.get(), m_volume.get(), m_volume.get()}));
		EXPECT_FALSE(Gl2D3DRegistration::createCompatible(DataList{m_shots.get(), m_shots.get()}));
		Algorithm* made = nullptr;
		// With an output pointer the call also creates the registration; without one it only
		// answers whether it could.
		ASSERT_TRUE(Gl2D3DRegistration::createCompatible(DataList{m_volume.get(), m_shots.get()}, &made));
		// The caller owns the result. It is taken over before the cast is checked, so a failed
		// assertion still frees it.
		std::unique_ptr<Algorithm> owned(made);
		auto* reg = dynamic_cast<Gl2D3DRegistration*>(made);
		ASSERT_TRUE(reg);
		EXPECT_EQ(&reg->shots(), m_shots.get());
		EXPECT_EQ(reg->volume(), m_volume.get());
		EXPECT_TRUE(reg->takeOutput().empty());
		EXPECT_TRUE(reg->seqMotion());
	}
}
