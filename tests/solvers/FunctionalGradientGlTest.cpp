// Gradient checks on a 32^3 volume with GPU data: the squared and weighted squared L2 terms of the
// GL cone-beam projector and the isotropic total variation of a volume on the GPU, each against a
// central difference (f(x + e d) - f(x - e d)) / 2e along a direction d.
#include "host/gl/ImageTexture.h"
#include "projectors/GlCBCTProjector.h"
#include "solvers/IsotropicTV.h"
#include "solvers/L2Pow2.h"
#include "solvers/WeightedL2Pow2.h"
#include "tests/projectors/ProjectorFixtures.h"
#include "tests/support/GlContext.h"

#include <cmath>

using namespace Kestrion;
using namespace Kestrion::CT;
using namespace Kestrion::CT::ProjectorTest;

namespace
{
	class FunctionalGradientGl : public Test::GlTest
	{
		ShaderRepository m_shaders;
	};

	constexpr int kSize = 32;
	constexpr double kSpacing = 1.5;

	/// Attenuation-like smooth volumes (about 0.02 per mm at the blobs' peaks), the blobs well
	/// inside the volume.
	std::unique_ptr<SharedImageSet> smoothVolume(unsigned seed)
	{
		const auto field = smoothField(seed, 0.6 * kSize * kSpacing);
		return volumeSet(kSize, kSpacing, [&](const Eigen::Vector3d& p) { return 0.02 * field(p); });
	}

	/// |central difference - <grad f, d>| / |<grad f, d>| at x along d.
	double centralDifferenceGap(const Functional& f, const SharedImageSet& x, SharedImageSet& d, double e)
	{
		auto g = x.clone();
		EXPECT_EQ(f.gradient(x, *g), Status::Success);
		auto shifted = [&](double s) {
			auto y = x.clone();
			ImageMath::SetLeaf target(*y);
			target = ImageMath::ConstSetLeaf(x) + s * ImageMath::SetLeaf(d);
			Status status = Status::Failed;
			const double value = f.eval(*y, &status);
			EXPECT_EQ(status, Status::Success);
			return value;
		};
		const double difference = (shifted(e) - shifted(-e)) / (2 * e);
		const double directional = Kestrion::Test::dot(*g, d);
		return std::abs(difference - directional) / std::abs(directional);
	}

	TEST_F(FunctionalGradientGl, LeastSquaresTermsOfTheProjector)
	{
		Orbit o;
		o.frames = 24;
		o.width = o.height = 48;
		// 3 mm pixels are 1.5 mm at the centre of rotation, the voxel spacing: the forward pass
		// samples each voxel plane about once per pixel, where the pair is closest to adjoint
		// (with 1 mm there the mismatch for projected volumes reaches about 2e-3).
		o.pixel = 3.0;
		auto b = projectionSet(o);
		auto truth = smoothVolume(1);
		ASSERT_EQ(GlCBCTProjector(*truth, *b).apply(*truth, *b), Status::Success);
		// x - truth and d are positive blobs, so r = A (x - truth) and A d are positive and
		// <A d, w r> sums terms of one sign: the projector pair's sampling mismatch is not
		// magnified by cancellation.
		auto x = smoothVolume(2);
		{
			ImageMath::SetLeaf target(*x);
			target = target + ImageMath::SetLeaf(*truth);
		}
		auto d = smoothVolume(3);

		// Both terms are quadratic in x, so the central difference has no truncation error at any
		// step: a step as large as x itself keeps the float rounding of the two values small
		// against their difference. What remains is the projector pair's own mismatch (1e-4 to
		// 2e-4 here, see the projector's adjoint test), which is why x, b and d are smooth.
		const double e = 1.0;
		L2Pow2 l2(std::make_unique<GlCBCTProjector>(*x, *b), b.get());
		EXPECT_LT(centralDifferenceGap(l2, *x, *d, e), 1e-3);
		WeightedL2Pow2<ExpMinusSetExpr> weighted(std::make_unique<GlCBCTProjector>(*x, *b), b.get(), expMinus(*b));
		EXPECT_LT(centralDifferenceGap(weighted, *x, *d, e), 1e-3);
	}

	TEST_F(FunctionalGradientGl, IsotropicTotalVariationOfAVolumeOnTheGpu)
	{
		ImageDescriptor layout(PixelType::Float, kSize, kSize, kSize);
		auto x = TestSupport::makeSet(1, layout, 0.0, [](int, int, int, int) { return 0.0; });
		Kestrion::Test::fillRandom(*x, 51);
		ASSERT_NE(GL::currentTexture(*x->get(0)), nullptr);
		IsotropicTV tv(*x);

		// Along the gradient itself plus noise, <grad f, d> is of the order of the value, so the
		// float rounding of the two values (about 1e-7 of TV each) stays near 1e-7 / e of the
		// directional derivative. The differences of random voxels rarely come within 0.03 of 0,
		// so a step of 1e-3 changes no length by more than a few per cent and the cubic term stays
		// far below 1e-3.
		auto d = x->clone();
		ASSERT_EQ(tv.gradient(*x, *d), Status::Success);
		auto noise = x->clone();
		Kestrion::Test::fillRandom(*noise, 52);
		ImageMath::SetLeaf direction(*d);
		direction = direction + ImageMath::SetLeaf(*noise);
		EXPECT_LT(centralDifferenceGap(tv, *x, *d, 1e-3), 1e-3);
	}
}
