// Shared fixture of the GPU expression tests: operand frames whose values every element type holds
// exactly, the comparison of a GPU result with the CPU evaluation of the same tree, and the masks the
// cases use.
#pragma once
#include "host/core/LogCapture.h"
#include "host/gl/ExpressionGpu.h"
#include "host/gl/ImageTexture.h"
#include "host/gl/Program.h"
#include "host/lib/ImageMathGlsl.h"
#include "imagemath/ImageMath.h"
#include "tests/support/Images.h"
#include "tests/support/GlContext.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>



namespace Kestrion::Test::GpuExpressions
{
	using namespace Kestrion::ImageMath;
	using namespace Kestrion::TestSupport;

	constexpr int kWidth = 13;
	constexpr int kHeight = 7;

	/// Operand values that every element type holds exactly: `which` 0 is "a", 1 is "b" (b > 0
	/// except for signed integers), 2 is "c".
	inline double operandValue(PixelType type, int which, int x, int y, int z, int c)
	{
		const int k = which == 0 ? 3 * x + 5 * y + 7 * z + 11 * c : (which == 1 ? 2 * x + 7 * y + 3 * z + 5 * c : 5 * x + 3 * y + 2 * z + 7 * c);
		switch (type)
		{
			case PixelType::UByte: return 1 + k % 120;
			case PixelType::Byte: return k % 100 - 50;
			case PixelType::UShort: return 100 + (k * 397) % 30000;
			case PixelType::Short: return (k * 397) % 20000 - 10000;
			case PixelType::HFloat: return which == 1 ? (k % 30) * 0.125 + 0.5 : (k % 40) * 0.25 - 4;
			default: return which == 1 ? (k % 89) * 0.21 + 0.7 : (k % 97) * 0.37 - 11.3;
		}
	}

	inline std::unique_ptr<SharedImage> makeFrame(PixelType type, int slices, int channels, int which, double shift = 0, double scale = 1)
	{
		auto frame = visitPixelType(
		    type,
		    [&](auto element) {
			    using T = decltype(element);
			    return std::make_unique<SharedImage>(makeImage<T>(kWidth, kHeight, slices, channels, [&](int x, int y, int z, int c) {
				    // Stored values of a mapped frame: (value + shift) * scale.
				    return (operandValue(type, which, x, y, z, c) + shift) * scale;
			    }));
		    },
		    [] { return std::unique_ptr<SharedImage>(); });
		ImageDescriptor d = frame->descriptor();
		d.shift = shift;
		d.scale = scale;
		frame->setDescriptor(d);
		return frame;
	}

	inline double element(const MemImage& image, std::int64_t i)
	{
		return visitPixelType(
		    image.pixelType(), [&](auto e) { return static_cast<double>(static_cast<const decltype(e)*>(image.rawData())[i]); },
		    [] { return std::numeric_limits<double>::quiet_NaN(); });
	}

	inline bool isReal(PixelType type) { return type == PixelType::Float || type == PixelType::HFloat; }

	/// Integer frames equal exactly, float frames within `tolerance` relative (absolute below 1).
	inline void expectSameImage(const MemImage& gpu, const MemImage& cpu, const std::string& what, double tolerance = 1e-6)
	{
		ASSERT_EQ(gpu.descriptor().toString(), cpu.descriptor().toString()) << what;
		const std::int64_t n = cpu.descriptor().elementCount();
		int failures = 0;
		for (std::int64_t i = 0; i < n && failures < 5; ++i)
		{
			const double g = element(gpu, i), c = element(cpu, i);
			const bool same = isReal(cpu.pixelType()) ? std::abs(g - c) <= tolerance * std::max(1.0, std::abs(c)) : g == c;
			if (!same)
			{
				++failures;
				ADD_FAILURE() << what << ": element " << i << " GPU " << g << " CPU " << c;
			}
		}
	}

	using Leaf = Array<SharedImage>;
	using TreeAssignment = std::function<bool(Leaf& out, const Leaf& a, const Leaf& b, const Leaf& c)>;

	struct ExpressionCase
	{
		const char* name;
		PixelType type;
		int channels;
		int slices;
		TreeAssignment assign;
		double shift = 0;
		double scale = 1;
		double tolerance = 1e-6;
	};

	/// Operand placement moved by (2, -1, 0) pixels: result pixel p reads operand pixel p + (2, -1, 0).
	template <class L>
	auto shiftedResample(const L& a)
	{
		const ImageDescriptorWorld from(a.image()->descriptor());
		Eigen::Matrix4d placement = Eigen::Matrix4d::Identity();
		placement.block<3, 1>(0, 3) = Eigen::Vector3d(2, -1, 0);
		return internal::ResampleTpl<L>(a, from, ImageDescriptorWorld(a.image()->descriptor(), placement));
	}

	/// Membership 1 inside the disc of radius 4 around pixel (6, 3) of every slice of `frame`'s size,
	/// from the frame's pixel coordinates (a distortion calibration restricts itself so).
	inline std::shared_ptr<const Mask> discMask(const SharedImage& frame)
	{
		const auto centre = ChannelWiseScalar<double, -1>(std::vector<double>{6.0, 3.0, 0.0});
		return makeOperandMask<float>(((makeCoordinates(frame, PixelCoordinates) - centre).head<2>().length() < 4.0).cast<int>());
	}

	/// Membership by the pixel's value converted to T: 1 above `threshold`.
	template <class T>
	std::shared_ptr<const Mask> thresholdMask(int channels, double threshold)
	{
		return makeOperandMask<T>((StashVariable<T>(channels).x() > threshold).template cast<int>());
	}

	/// A mask inside a mask: the inner answer times 3 plus whether the first value exceeds 15000.
	inline std::shared_ptr<const Mask> nestedMask()
	{
		const StashVariable<std::uint16_t> value(1);
		const std::shared_ptr<const Mask> inner = thresholdMask<std::uint16_t>(1, 20000.0);
		return makeOperandMask<std::uint16_t>(MaskLeaf<StashVariable<std::uint16_t>>(value, inner) * 3.0 + (value > 15000.0).cast<int>());
	}

	class GpuExpression : public Test::GlTest
	{
	protected:
		/// Evaluates the case on the GPU (every frame with a GPU copy) and on the CPU (no backend).
		void runCase(const ExpressionCase& e)
		{
			SCOPED_TRACE(e.name);
			auto a = makeFrame(e.type, e.slices, e.channels, 0, e.shift, e.scale);
			auto b = makeFrame(e.type, e.slices, e.channels, 1, e.shift, e.scale);
			auto c = makeFrame(e.type, e.slices, e.channels, 2, e.shift, e.scale);
			auto gpuOut = makeFrame(e.type, e.slices, e.channels, 2, e.shift, e.scale);
			auto cpuOut = makeFrame(e.type, e.slices, e.channels, 2, e.shift, e.scale);
			for (SharedImage* frame : {a.get(), b.get(), c.get(), gpuOut.get()})
				ASSERT_NE(GL::currentTexture(*frame), nullptr);

			Leaf la(*a), lb(*b), lc(*c), lg(*gpuOut), lcpu(*cpuOut);
			const auto before = GL::ExpressionGpuBackend::instance().gpuEvaluations();
			ASSERT_TRUE(e.assign(lg, la, lb, lc));
			EXPECT_EQ(GL::ExpressionGpuBackend::instance().gpuEvaluations(), before + 1) << "not evaluated on the GPU";
			Kestrion::Test::expectNoGlError(e.name);
			EXPECT_FALSE(gpuOut->isMemCurrent());

			setGpuBackend(nullptr);
			const bool cpuDone = e.assign(lcpu, la, lb, lc);
			GL::ExpressionGpuBackend::install();
			ASSERT_TRUE(cpuDone);
			expectSameImage(*gpuOut->mem(), *cpuOut->mem(), e.name, e.tolerance);
			Kestrion::Test::expectNoGlError(e.name);
		}
	};

	inline std::uint64_t gpuEvaluations() { return GL::ExpressionGpuBackend::instance().gpuEvaluations(); }

	/// Evaluates `assign` with the GPU backend removed (the CPU reference).
	template <class F>
	auto onCpu(F&& assign)
	{
		setGpuBackend(nullptr);
		auto result = assign();
		GL::ExpressionGpuBackend::install();
		return result;
	}

	inline std::unique_ptr<SharedImage> gpuFrame(PixelType type, int slices, int channels, int which)
	{
		auto frame = makeFrame(type, slices, channels, which);
		EXPECT_NE(GL::currentTexture(*frame), nullptr);
		return frame;
	}

	/// A case whose leaves are typed with the element type T of its frames: the tree is compiled for
	/// that type only, not once per pixel type as run-time typed leaves would be.
	template <class T, class F>
	ExpressionCase typedCase(const char* name, int channels, int slices, F assign, double shift = 0, double scale = 1, double tolerance = 1e-6)
	{
		TreeAssignment erased = [assign](Leaf& o, const Leaf& a, const Leaf& b, const Leaf& c) {
			Array<SharedImage, T> to(o.image()), ta(a.image()), tb(b.image()), tc(c.image());
			return assign(to, ta, tb, tc);
		};
		return {name, pixelTypeOf<T>, channels, slices, std::move(erased), shift, scale, tolerance};
	}

	/// The leaf read with nearest neighbours and a border colour of 9 outside its frame.
	template <class L>
	L bordered(const L& a)
	{
		return L(a.image(), false, Nearest, ClampToBorder, {9, 9, 9, 9});
	}

	template <class L>
	MaskLeaf<L> masked(const L& a, std::shared_ptr<const Mask> mask)
	{
		return MaskLeaf<L>(a, std::move(mask));
	}
}
