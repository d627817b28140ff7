// The GPU identity against CPU evaluations of the same expressions, with and without masks.
#include "host/core/LogCapture.h"
#include "host/gl/Program.h"
#include "host/lib/CroppingMask.h"
#include "host/lib/ExplicitMask.h"
#include "imagemath/Coordinates.h"
#include "imagemath/Masks.h"
#include "operators/IdentityOperator.h"
#include "tests/operators/OperatorFixtures.h"
#include "tests/support/GlContext.h"
#include "tests/support/ShaderRepository.h"

#include <cstring>
#include <functional>

using namespace Kestrion;
using namespace Kestrion::CT;
using namespace Kestrion::Test;

namespace
{
	class IdentityGl : public GlTest
	{
	protected:

		/// 2 x + 1 evaluated by the engine on the CPU (the sets have no GPU copies), added to the old
		/// values after it is stored as float, as the update reads it.
		static std::unique_ptr<SharedImageSet> cpuReference(int frames, int w, int h, int s, const TestSupport::FramePixelFunction& x,
		                                                    const TestSupport::FramePixelFunction& old = nullptr)
		{
			auto input = TestSupport::makeSet<float>(frames, w, h, s, 1, x);
			auto value = TestSupport::makeSet<float>(frames, w, h, s, 1, x);
			ImageMath::SetLeaf v(*value);
			v = 2.0 * ImageMath::SetLeaf(*input) + 1.0;
			if (!old)
				return value;
			auto result = TestSupport::makeSet<float>(frames, w, h, s, 1, old);
			ImageMath::SetLeaf r(*result);
			r = r + v;
			return result;
		}

		static bool sameBytes(SharedImageSet& a, SharedImageSet& b, int i)
		{
			const MemImage* x = a.mem(i);
			const MemImage* y = b.mem(i);
			return x->descriptor().byteSize() == y->descriptor().byteSize() && std::memcmp(x->rawData(), y->rawData(), static_cast<size_t>(x->descriptor().byteSize())) == 0;
		}

	private:
		ShaderRepository m_shaders;
	};

	const TestSupport::FramePixelFunction inputPixels = [](int i, int x, int y, int z, int) { return 0.37 * x - 1.1 * y + 0.013 * z + i / 3.0; };
	const TestSupport::FramePixelFunction previous = [](int i, int x, int y, int, int) { return 1.0 / (1 + x + y) - i; };

	TEST_F(IdentityGl, MatchesTheCpuBitForBit)
	{
		// Frames of 2D images, and a volume, which takes the 3D sampler.
		struct Layout
		{
			int frames, width, height, slices;
		};
		for (const Layout& l : {Layout{3, 16, 8, 1}, Layout{1, 8, 6, 5}})
		{
			auto x = TestSupport::makeSet<float>(l.frames, l.width, l.height, l.slices, 1, inputPixels);
			auto out = TestSupport::makeSet<float>(l.frames, l.width, l.height, l.slices, 1, previous);
			IdentityOperator identity(*x);
			EXPECT_EQ(identity.uses3DSampler(), l.slices > 1);
			EXPECT_EQ(identity.apply(2.0 * ImageMath::SetLeaf(*x) + 1.0, *x, *out), Status::Success);
			auto expected = cpuReference(l.frames, l.width, l.height, l.slices, inputPixels);
			for (int i = 0; i < l.frames; ++i)
				EXPECT_TRUE(sameBytes(*out, *expected, i)) << "frame " << i << " of " << l.slices << " slices";

			// With out + Variable the frames hold their old values plus the expression.
			auto accumulated = TestSupport::makeSet<float>(l.frames, l.width, l.height, l.slices, 1, previous);
			ImageMath::SetLeaf o(*accumulated);
			auto update = ImageMath::makePoly(o + ImageMath::Variable(1));
			EXPECT_EQ(identity.applyAdjoint(2.0 * ImageMath::SetLeaf(*x) + 1.0, *x, *accumulated, update.get()), Status::Success);
			auto sum = cpuReference(l.frames, l.width, l.height, l.slices, inputPixels, previous);
			for (int i = 0; i < l.frames; ++i)
				EXPECT_TRUE(sameBytes(*accumulated, *sum, i)) << "frame " << i << " of " << l.slices << " slices";
		}
		expectNoGlError("identity");
	}

	TEST_F(IdentityGl, SelectionCountsAndClones)
	{
		auto x = TestSupport::makeSet<float>(3, 8, 4, 1, 1, inputPixels);
		auto out = TestSupport::makeSet<float>(3, 8, 4, 1, 1, previous);
		auto untouched = TestSupport::makeSet<float>(3, 8, 4, 1, 1, previous);
		out->setSelection(Selection(std::vector<int>{0, 2}));
		IdentityOperator identity(*x);
		EXPECT_EQ(identity.clone()->apply(*x, *out), Status::Success);
		EXPECT_TRUE(sameBytes(*out, *untouched, 1)) << "an unselected frame keeps its content";
		EXPECT_EQ(values(*out, 2), values(*x, 2));

		auto four = TestSupport::makeSet<float>(4, 8, 4, 1, 1, previous);
		EXPECT_EQ(identity.apply(*x, *four), Status::Failed);
		EXPECT_TRUE(sameBytes(*four, *TestSupport::makeSet<float>(4, 8, 4, 1, 1, previous), 0));
		EXPECT_LT(adjointMismatch(identity, 5), 1e-5);
	}
}

namespace
{
	/// Which pixels a mask keeps.
	using Keep = std::function<bool(int x, int y, int z)>;

	/// A mask that answers from pixel values and has no GL form (a threshold asked on the CPU).
	class ValueThresholdMask : public Mask
	{
	public:
		std::uint8_t maskValue(const Eigen::Vector3i&, const float value[4]) const override { return value && value[0] > 0.0f ? 1 : 0; }
		bool requiresPixelValue() const override { return true; }
		bool isCompatible(const SharedImage*) const override { return true; }
	};

	/// The masks of every kind the data model offers, each keeping the left half of a frame (x <
	/// width / 2) or nothing.
	struct MaskKind
	{
		const char* name;
		std::function<std::shared_ptr<const Mask>(const SharedImage& frame, bool half)> make;
	};

	const MaskKind maskKinds[] = {
	    {"operand",
	     [](const SharedImage& frame, bool half) -> std::shared_ptr<const Mask> {
		     const double limit = half ? frame.descriptor().width / 2 - 0.5 : -1.0;
		     return ImageMath::makeOperandMask<float>((ImageMath::makeCoordinates(frame, ImageMath::PixelCoordinates).x() < limit).cast<int>());
	     }},
	    {"cropping box",
	     [](const SharedImage& frame, bool half) -> std::shared_ptr<const Mask> {
		     const Eigen::Vector3i size = frame.descriptor().dimensions();
		     auto mask = std::make_shared<CroppingMask>(size);
		     // Inverted without borders the box is the whole frame and nothing remains.
		     if (half)
			     mask->setBorder(Eigen::Vector3i::Zero(), Eigen::Vector3i(size.x() - size.x() / 2, 0, 0));
		     mask->setInverted(!half);
		     return mask;
	     }},
	    {"pixel by pixel",
	     [](const SharedImage& frame, bool half) -> std::shared_ptr<const Mask> {
		     const Eigen::Vector3i size = frame.descriptor().dimensions();
		     auto mask = std::make_shared<ExplicitMask>(size);
		     for (int z = 0; z < size.z(); ++z)
			     for (int y = 0; y < size.y(); ++y)
				     for (int x = 0; x < size.x(); ++x)
					     mask->setValue({x, y, z}, half && x < size.x() / 2 ? 200 : 0);
		     return mask;
	     }},
	};

	/// `reference` where `keep` holds, `outside` (or 0) elsewhere, per element of frame i.
	std::vector<float> masked(SharedImageSet& reference, int i, const Keep& keep, SharedImageSet* outside = nullptr)
	{
		std::vector<float> v = values(reference, i);
		const std::vector<float> kept = outside ? values(*outside, i) : std::vector<float>(v.size(), 0.0f);
		const ImageDescriptor& d = reference.get(i)->descriptor();
		for (int z = 0; z < d.slices; ++z)
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
				{
					const size_t k = (size_t(z) * d.height + y) * d.width + x;
					if (!keep(x, y, z))
						v[k] = kept[k];
				}
		return v;
	}
}

// A pixel outside the input frame's mask or the output set's current mask receives 0: the
// output holds 0 there, and through out + Variable it keeps its old value. Every mask kind, on
// either side and on both, over frames and a volume.
TEST_F(IdentityGl, MasksOnEitherSideLeaveOutWhatTheyExclude)
{
	struct Layout
	{
		int frames, width, height, slices;
	};
	enum Side
	{
		Input,
		Output,
		Both
	};
	for (const Layout& l : {Layout{3, 16, 8, 1}, Layout{1, 8, 6, 5}})
	{
		// One operator for the layout: the masks come with the sets of each call, and the cases
		// that share a program variant follow each other, so its cache keeps them compiled.
		auto domain = TestSupport::makeSet<float>(l.frames, l.width, l.height, l.slices, 1, inputPixels);
		IdentityOperator identity(*domain);
		for (const MaskKind& kind : maskKinds)
			for (Side side : {Input, Output, Both})
				for (bool half : {false, true})
				{
					SCOPED_TRACE(std::string(kind.name) + (half ? ", left half" : ", nothing kept") + ", side " + std::to_string(side) + ", slices " +
					             std::to_string(l.slices));
					auto x = TestSupport::makeSet<float>(l.frames, l.width, l.height, l.slices, 1, inputPixels);
					auto out = TestSupport::makeSet<float>(l.frames, l.width, l.height, l.slices, 1, previous);
					auto accumulated = TestSupport::makeSet<float>(l.frames, l.width, l.height, l.slices, 1, previous);
					const auto mask = kind.make(*x->get(0), half);
					if (side != Output)
						for (int i = 0; i < l.frames; ++i)
							x->setMask(i, mask);
					if (side != Input)
					{
						out->setMask(out->focusIndex(), mask);
						accumulated->setMask(accumulated->focusIndex(), mask);
					}
					ASSERT_EQ(identity.apply(2.0 * ImageMath::SetLeaf(*x) + 1.0, *x, *out), Status::Success);
					ImageMath::SetLeaf o(*accumulated);
					auto update = ImageMath::makePoly(o + ImageMath::Variable(1));
					ASSERT_EQ(identity.applyAdjoint(2.0 * ImageMath::SetLeaf(*x) + 1.0, *x, *accumulated, update.get()), Status::Success);

					const Keep keep = [&](int px, int, int) { return half && px < l.width / 2; };
					auto expected = cpuReference(l.frames, l.width, l.height, l.slices, inputPixels);
					auto sum = cpuReference(l.frames, l.width, l.height, l.slices, inputPixels, previous);
					auto old = TestSupport::makeSet<float>(l.frames, l.width, l.height, l.slices, 1, previous);
					for (int i = 0; i < l.frames; ++i)
					{
						EXPECT_EQ(values(*out, i), masked(*expected, i, keep)) << "frame " << i;
						EXPECT_EQ(values(*accumulated, i), masked(*sum, i, keep, old.get())) << "frame " << i;
					}
				}
	}
	expectNoGlError("masked identity");
}

// With masks the identity is the diagonal of the masks' product, still its own adjoint:
// <A x, y> = <x, A* y> for random x and y carrying the input masks, A x being x masked on both sides.
TEST_F(IdentityGl, MaskedIdentityStaysItsOwnAdjoint)
{
	auto x = TestSupport::makeSet<float>(3, 16, 8, 1, 1, inputPixels);
	auto y = TestSupport::makeSet<float>(3, 16, 8, 1, 1, inputPixels);
	fillRandom(*x, 17);
	fillRandom(*y, 18);
	// Input: the left half of every frame; output: the upper rows y < 5, a box of another kind.
	auto left = maskKinds[2].make(*x->get(0), true);
	auto rows = std::make_shared<CroppingMask>(x->get(0)->descriptor().dimensions());
	rows->setBorder(Eigen::Vector3i::Zero(), Eigen::Vector3i(0, 3, 0));
	for (int i = 0; i < 3; ++i)
	{
		x->setMask(i, left);
		y->setMask(i, left);
	}
	auto ax = TestSupport::makeSet<float>(3, 16, 8, 1, 1, previous);
	auto aty = TestSupport::makeSet<float>(3, 16, 8, 1, 1, previous);
	ax->setMask(ax->focusIndex(), rows);
	aty->setMask(aty->focusIndex(), rows);
	IdentityOperator identity(*x);
	ASSERT_EQ(identity.apply(*x, *ax), Status::Success);
	ASSERT_EQ(identity.applyAdjoint(*y, *aty), Status::Success);
	const Keep both = [](int px, int py, int) { return px < 8 && py < 5; };
	for (int i = 0; i < 3; ++i)
		EXPECT_EQ(values(*ax, i), masked(*x, i, both)) << "frame " << i;
	const double forward = dot(*ax, *y);
	ASSERT_GT(std::abs(forward), 1e-3);
	EXPECT_NEAR(forward, dot(*x, *aty), 1e-6 * std::abs(forward));
	EXPECT_GT(std::abs(dot(*x, *y) - forward), 1e-2) << "the masks must make a difference";
}

// Only the output set's current mask counts, for every output frame; a mask that cannot take
// part (pixel values without a GL form, another frame size) fails the call with the reason
// before anything is written.
TEST_F(IdentityGl, OutputMaskOfTheCurrentFrameAndMasksThatCannotTakePart)
{
	auto x = TestSupport::makeSet<float>(3, 16, 8, 1, 1, inputPixels);
	IdentityOperator identity(*x);
	const Keep keep = [](int px, int, int) { return px < 8; };
	{
		auto out = TestSupport::makeSet<float>(3, 16, 8, 1, 1, previous);
		ASSERT_EQ(out->focusIndex(), 0);
		out->setMask(1, maskKinds[0].make(*x->get(0), false));
		ASSERT_EQ(identity.apply(*x, *out), Status::Success);
		for (int i = 0; i < 3; ++i)
			EXPECT_EQ(values(*out, i), values(*x, i)) << "a mask of another frame than the current one has no influence";
		out->setMask(0, maskKinds[2].make(*x->get(0), true));
		ASSERT_EQ(identity.apply(*x, *out), Status::Success);
		for (int i = 0; i < 3; ++i)
			EXPECT_EQ(values(*out, i), masked(*x, i, keep)) << "the current frame's mask applies to frame " << i;
	}
	struct Refusal
	{
		const char* name;
		std::shared_ptr<const Mask> mask;
		const char* reason;
	};
	const Refusal refusals[] = {
	    {"pixel values without GL form", std::make_shared<ValueThresholdMask>(), "needs pixel values and has no GL form"},
	    {"another size", std::make_shared<CroppingMask>(Eigen::Vector3i(4, 4, 1)), "does not fit the frame size"},
	};
	for (const Refusal& r : refusals)
		for (bool onInput : {true, false})
		{
			SCOPED_TRACE(std::string(r.name) + (onInput ? " on the input" : " on the output"));
			auto in = TestSupport::makeSet<float>(3, 16, 8, 1, 1, inputPixels);
			auto out = TestSupport::makeSet<float>(3, 16, 8, 1, 1, previous);
			if (onInput)
				in->setMask(0, r.mask);
			else
				out->setMask(out->focusIndex(), r.mask);
			Log::Capture capture;
			EXPECT_EQ(identity.apply(*in, *out), Status::Failed);
			EXPECT_TRUE(capture.contains(r.reason));
			EXPECT_TRUE(capture.contains(onInput ? "The input mask" : "The output mask"));
			EXPECT_TRUE(sameBytes(*out, *TestSupport::makeSet<float>(3, 16, 8, 1, 1, previous), 0)) << "nothing written";
		}
	expectNoGlError("mask refusals");
}
