// The GPU identity against CPU evaluations of the same expressions.
#include "frame/Repository_KestrionCT.h"
#include "host/core/Resource.h"
#include "host/gl/Program.h"
#include "operators/IdentityOperator.h"
#include "tests/operators/OperatorFixtures.h"
#include "tests/support/GlContext.h"

#include <cstring>

using namespace Kestrion;
using namespace Kestrion::CT;
using namespace Kestrion::Test;

namespace
{
	class IdentityGl : public GlTest
	{
	protected:
		void SetUp() override
		{
			GlTest::SetUp();
			Resource::addRepository(&m_repository);
		}
		void TearDown() override
		{
			Resource::removeRepository(&m_repository);
			GlTest::TearDown();
		}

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
		Repository_KestrionCT m_repository;
	};

	const TestSupport::FramePixelFunction input = [](int i, int x, int y, int z, int) { return 0.37 * x - 1.1 * y + 0.013 * z + i / 3.0; };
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
			auto x = TestSupport::makeSet<float>(l.frames, l.width, l.height, l.slices, 1, input);
			auto out = TestSupport::makeSet<float>(l.frames, l.width, l.height, l.slices, 1, previous);
			IdentityOperator identity(*x);
			EXPECT_EQ(identity.uses3DSampler(), l.slices > 1);
			EXPECT_EQ(identity.apply(2.0 * ImageMath::SetLeaf(*x) + 1.0, *x, *out), Status::Success);
			auto expected = cpuReference(l.frames, l.width, l.height, l.slices, input);
			for (int i = 0; i < l.frames; ++i)
				EXPECT_TRUE(sameBytes(*out, *expected, i)) << "frame " << i << " of " << l.slices << " slices";

			// With out + Variable the frames hold their old values plus the expression.
			auto accumulated = TestSupport::makeSet<float>(l.frames, l.width, l.height, l.slices, 1, previous);
			ImageMath::SetLeaf o(*accumulated);
			auto update = ImageMath::makePoly(o + ImageMath::Variable(1));
			EXPECT_EQ(identity.applyAdjoint(2.0 * ImageMath::SetLeaf(*x) + 1.0, *x, *accumulated, update.get()), Status::Success);
			auto sum = cpuReference(l.frames, l.width, l.height, l.slices, input, previous);
			for (int i = 0; i < l.frames; ++i)
				EXPECT_TRUE(sameBytes(*accumulated, *sum, i)) << "frame " << i << " of " << l.slices << " slices";
		}
		expectNoGlError("identity");
	}

	TEST_F(IdentityGl, SelectionCountsAndClones)
	{
		auto x = TestSupport::makeSet<float>(3, 8, 4, 1, 1, input);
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
