// Dense-matrix operator: block layout, selections, integer outputs, shape checks, updates and the
// channel-block split of its expression forms.
#include "host/core/LogCapture.h"
#include "operators/MatrixLinearOperator.h"
#include "tests/operators/OperatorFixtures.h"

using namespace Kestrion;
using namespace Kestrion::CT;
using namespace Kestrion::Test;

namespace
{
	template <class T>
	std::vector<double> storedValues(SharedImageSet& set, int i)
	{
		const auto& image = TestSupport::typed<T>(set, i);
		return std::vector<double>(image.data(), image.data() + image.descriptor().elementCount());
	}

	TEST(MatrixOperator, PartialProductsAddUpBeforeConversion)
	{
		// Three input images that each contribute 0.6 to the one output element.
		auto in = TestSupport::makeSet<float>(3, 1, 1, 1, 1, TestSupport::constantPixels(1));
		Eigen::MatrixXf m = Eigen::MatrixXf::Constant(1, 3, 0.6f);
		auto asInt = TestSupport::makeSet<std::int32_t>(1, 1, 1, 1, 1, TestSupport::constantPixels(9));
		auto asUShort = TestSupport::makeSet<std::uint16_t>(1, 1, 1, 1, 1, TestSupport::constantPixels(9));
		auto asFloat = TestSupport::makeSet<float>(1, 1, 1, 1, 1, TestSupport::constantPixels(9));
		EXPECT_EQ(MatrixLinearOperator(*in, *asInt, m).apply(*in, *asInt), Status::Success);
		EXPECT_EQ(MatrixLinearOperator(*in, *asUShort, m).apply(*in, *asUShort), Status::Success);
		EXPECT_EQ(MatrixLinearOperator(*in, *asFloat, m).apply(*in, *asFloat), Status::Success);
		EXPECT_EQ(storedValues<std::int32_t>(*asInt, 0), std::vector<double>{2});
		EXPECT_EQ(storedValues<std::uint16_t>(*asUShort, 0), std::vector<double>{2});
		EXPECT_NEAR(values(*asFloat, 0)[0], 1.8f, 1e-6f);
	}

	TEST(MatrixOperator, BlocksSelectionsAndShape)
	{
		// Input: images of 2 and 3 elements; output: images of 2 and 1 elements. M(r, c) = 10 r + c.
		auto in = std::make_unique<SharedImageSet>();
		in->add(TestSupport::makeImage<std::int16_t>(2, 1, 1, 1, [](int x, int, int, int) { return x + 1; }));
		in->add(TestSupport::makeImage<double>(3, 1, 1, 1, [](int x, int, int, int) { return -x; }));
		auto out = std::make_unique<SharedImageSet>();
		out->add(TestSupport::makeImage<float>(2, 1, 1, 1));
		out->add(TestSupport::makeImage<float>(1, 1, 1, 1));
		Eigen::MatrixXf m(4, 6);
		for (int r = 0; r < 4; ++r)
			for (int c = 0; c < 6; ++c)
				m(r, c) = static_cast<float>(10 * r + c);
		MatrixLinearOperator op(*in, *out, m);
		const Eigen::VectorXf x = (Eigen::VectorXf(5) << 1, 2, 0, -1, -2).finished();
		const Eigen::VectorXf full = m.topLeftCorner(3, 5) * x;
		EXPECT_EQ(op.apply(*in, *out), Status::Success);
		EXPECT_EQ(values(*out, 0), (std::vector<float>{full[0], full[1]}));
		EXPECT_EQ(values(*out, 1), (std::vector<float>{full[2]}));

		// An unselected input image contributes nothing; the next keeps its own columns.
		in->setSelection(Selection(std::vector<int>{1}));
		const Eigen::VectorXf withoutFirst = m.topLeftCorner(3, 5) * (Eigen::VectorXf(5) << 0, 0, 0, -1, -2).finished();
		EXPECT_EQ(op.apply(*in, *out), Status::Success);
		EXPECT_EQ(values(*out, 0), (std::vector<float>{withoutFirst[0], withoutFirst[1]}));

		// An unselected output image keeps its content (here non-zero) instead of being zeroed.
		out->setSelection(Selection(std::vector<int>{1}));
		EXPECT_EQ(op.apply(*in, *out), Status::Success);
		EXPECT_EQ(values(*out, 0), (std::vector<float>{withoutFirst[0], withoutFirst[1]}));
		EXPECT_EQ(values(*out, 1), (std::vector<float>{withoutFirst[2]}));
		out->setSelection(Selection());
		in->setSelection(Selection());

		// Adjoint: M^T over the same layout read the other way round.
		auto back = std::make_unique<SharedImageSet>();
		back->add(TestSupport::makeImage<float>(2, 1, 1, 1));
		back->add(TestSupport::makeImage<float>(3, 1, 1, 1));
		EXPECT_EQ(op.applyAdjoint(*out, *back), Status::Success);
		const Eigen::VectorXf t = m.topLeftCorner(3, 5).transpose() * withoutFirst;
		EXPECT_EQ(values(*back, 1), (std::vector<float>{t[2], t[3], t[4]}));

		// Too small a matrix is never read beyond its bounds; an empty input has nothing to give.
		const auto before = values(*out, 0);
		Eigen::MatrixXf small = m.topLeftCorner(3, 4);
		EXPECT_EQ(MatrixLinearOperator(*in, *out, small).apply(*in, *out), Status::Invalid);
		EXPECT_EQ(MatrixLinearOperator(*in, *out, small).applyAdjoint(*out, *back), Status::Invalid);
		EXPECT_EQ(values(*out, 0), before);
		SharedImageSet empty;
		EXPECT_EQ(op.apply(empty, *out), Status::Failed);
	}

	TEST(MatrixOperator, UpdatesAndChannelBlocks)
	{
		auto in = TestSupport::makeSet<float>(1, 3, 1, 1, 1, [](int, int x, int, int, int) { return x + 1.0; });
		auto out = TestSupport::makeSet<float>(1, 2, 1, 1, 1, TestSupport::constantPixels(100));
		Eigen::MatrixXf m(2, 3);
		m << 1, 2, 3, -1, 0, 4;
		MatrixLinearOperator op(*in, *out, m);
		ImageMath::SetLeaf o(*out);
		auto update = ImageMath::makePoly(o + 0.5 * ImageMath::Variable(1));
		EXPECT_EQ(op.apply(*in, *out, update.get()), Status::Success);
		EXPECT_EQ(values(*out, 0), (std::vector<float>{107, 105.5}));

		// Four channels through a one-channel operator: block k maps input channel k to output
		// channel k; an update applies once, to the whole result.
		auto out4 = TestSupport::makeSet<float>(1, 2, 1, 1, 4, TestSupport::constantPixels(1));
		ImageMath::SetLeaf o4(*out4);
		auto update4 = ImageMath::makePoly(o4 + 0.5 * ImageMath::Variable(4));
		const Eigen::Vector4d factors(1, 2, -1, 0);
		Log::Capture capture(Log::Trace);
		EXPECT_EQ(op.apply(ImageMath::SetLeaf(*in).streamChannels(4) * factors, *in, *out4, update4.get()), Status::Success);
		const Eigen::VectorXf mx = m * Eigen::Vector3f(1, 2, 3);
		for (int c = 0; c < 4; ++c)
			for (int px = 0; px < 2; ++px)
				EXPECT_FLOAT_EQ(values(*out4, 0)[static_cast<size_t>(px * 4 + c)], 1.0f + 0.5f * static_cast<float>(factors[c]) * mx[px]) << c;
		EXPECT_EQ(capture.count("Creating temp output."), 1u);

		// Three channels do not tile blocks of two: refused with the forward message.
		auto in2 = TestSupport::makeSet<float>(1, 3, 1, 1, 2, TestSupport::constantPixels(1));
		capture.clear();
		EXPECT_EQ(op.apply(ImageMath::SetLeaf(*in).streamChannels(3), *in2, *out4), Status::Failed);
		EXPECT_EQ(capture.entries("CT.LinearOperator", Log::Error).size(), 1u);
		EXPECT_EQ(capture.count("Failed to apply forwards operator"), 1u);
	}
}
