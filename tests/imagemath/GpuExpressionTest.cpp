// GPU evaluation of expressions against the CPU evaluation of the same trees.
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

using namespace Kestrion;
using namespace Kestrion::ImageMath;
using namespace Kestrion::TestSupport;

namespace
{
	constexpr int kWidth = 13;
	constexpr int kHeight = 7;

	/// Operand values that every element type holds exactly: `which` 0 is "a", 1 is "b" (b > 0
	/// except for signed integers), 2 is "c".
	double operandValue(PixelType type, int which, int x, int y, int z, int c)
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

	std::unique_ptr<SharedImage> makeFrame(PixelType type, int slices, int channels, int which, double shift = 0, double scale = 1)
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

	double element(const MemImage& image, std::int64_t i)
	{
		return visitPixelType(
		    image.pixelType(), [&](auto e) { return static_cast<double>(static_cast<const decltype(e)*>(image.rawData())[i]); },
		    [] { return std::numeric_limits<double>::quiet_NaN(); });
	}

	bool isReal(PixelType type) { return type == PixelType::Float || type == PixelType::HFloat; }

	/// Integer frames equal exactly, float frames within `tolerance` relative (absolute below 1).
	void expectSameImage(const MemImage& gpu, const MemImage& cpu, const std::string& what, double tolerance = 1e-6)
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
	auto shiftedResample(const Leaf& a)
	{
		const ImageDescriptorWorld from(a.image()->descriptor());
		Eigen::Matrix4d placement = Eigen::Matrix4d::Identity();
		placement.block<3, 1>(0, 3) = Eigen::Vector3d(2, -1, 0);
		return internal::ResampleTpl<Leaf>(a, from, ImageDescriptorWorld(a.image()->descriptor(), placement));
	}

	/// Membership 1 inside the disc of radius 4 around pixel (6, 3) of every slice of `frame`'s size,
	/// from the frame's pixel coordinates (a distortion calibration restricts itself so).
	std::shared_ptr<const Mask> discMask(const SharedImage& frame)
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
	std::shared_ptr<const Mask> nestedMask()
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
}

TEST_F(GpuExpression, EqualsCpuOnEveryElementType)
{
	const ExpressionCase cases[] = {
	    {"fused a*b+c, float volume", PixelType::Float, 1, 4, [](Leaf& o, const Leaf& a, const Leaf& b, const Leaf& c) { return o.assign(a * b + c); }},
	    {"(a-b)*0.5+c, 4-channel uint16", PixelType::UShort, 4, 3, [](Leaf& o, const Leaf& a, const Leaf& b, const Leaf& c) { return o.assign((a - b) * 0.5 + c); }},
	    {"difference saturates, int8", PixelType::Byte, 1, 1, [](Leaf& o, const Leaf& a, const Leaf& b, const Leaf&) { return o.assign((a - b) * 2.0); }},
	    {"mapped frames, uint16", PixelType::UShort, 2, 1, [](Leaf& o, const Leaf& a, const Leaf& b, const Leaf&) { return o.assign(a + b); }, -50, 0.5},
	    {"mapped frames, int16", PixelType::Short, 3, 2, [](Leaf& o, const Leaf& a, const Leaf& b, const Leaf&) { return o.assign(a - b * 0.25); }, 1000, 2},
	    {"quotient, float 3 channels", PixelType::Float, 3, 1, [](Leaf& o, const Leaf& a, const Leaf& b, const Leaf&) { return o.assign(a / b); }},
	    {"half ties away from zero, uint8", PixelType::UByte, 3, 1,
	     [](Leaf& o, const Leaf& a, const Leaf&, const Leaf&) { return o.assign(a * ChannelWiseScalar<double, -1>(std::vector<double>{0.5, 1.5, 2.5})); }},
	    {"integer constant, uint8", PixelType::UByte, 2, 1, [](Leaf& o, const Leaf& a, const Leaf&, const Leaf&) { return o.assign(a + 7); }},
	    {"unary functions, float", PixelType::Float, 2, 1,
	     [](Leaf& o, const Leaf& a, const Leaf& b, const Leaf&) { return o.assign(b.sqrt() + a.abs() * a.sign() - (-b).pow2()); }},
	    {"exp and log, float", PixelType::Float, 1, 2, [](Leaf& o, const Leaf& a, const Leaf& b, const Leaf&) { return o.assign((a * 0.1).exp() + b.log()); }},
	    {"sine, float", PixelType::Float, 1, 1, [](Leaf& o, const Leaf& a, const Leaf&, const Leaf&) { return o.assign(a.sin() * 0.5 + 2.0); }},
	    // The driver's two-argument arc tangent is a polynomial good to about 2e-6.
	    {"arc tangent, float", PixelType::Float, 1, 1, [](Leaf& o, const Leaf& a, const Leaf& b, const Leaf&) { return o.assign(atan(b, a)); }, 0, 1, 4e-6},
	    {"min and max, half", PixelType::HFloat, 2, 1, [](Leaf& o, const Leaf& a, const Leaf& b, const Leaf& c) { return o.assign(max(min(a, b), c * 0.5)); }},
	    {"select by comparison, half", PixelType::HFloat, 1, 3, [](Leaf& o, const Leaf& a, const Leaf& b, const Leaf&) { return o.assign(select(a > b, a - b, b * 2.0)); }},
	    {"select beside a 1/0 branch, float", PixelType::Float, 1, 1,
	     [](Leaf& o, const Leaf& a, const Leaf&, const Leaf&) { return o.assign(select(a.cast<int>() != 0.0, 1.0 / a.cast<int>(), -1.0)); }},
	    {"comparisons and binaryAnd, uint8", PixelType::UByte, 3, 1,
	     [](Leaf& o, const Leaf& a, const Leaf& b, const Leaf&) { return o.assign(binaryAnd(a < b, a > 9.0).cast<float>() * 100.0 + (a == b).cast<float>() * 7.0); }},
	    {"divideIfNotZero per channel, int8", PixelType::Byte, 2, 1, [](Leaf& o, const Leaf& a, const Leaf& b, const Leaf&) { return o.assign(a.divideIfNotZero(b)); }},
	    {"casts, int16", PixelType::Short, 1, 1,
	     [](Leaf& o, const Leaf& a, const Leaf& b, const Leaf&) { return o.assign((a * 0.25).cast<int>() + (b > 0.0).cast<float>() * 5.0); }},
	    {"channel views, uint16", PixelType::UShort, 2, 1,
	     [](Leaf& o, const Leaf& a, const Leaf& b, const Leaf&) { return o.assign(combineChannels(a.y(), b.x() * 0.5)); }},
	    {"channel reductions, float 4 channels", PixelType::Float, 4, 1,
	     [](Leaf& o, const Leaf& a, const Leaf& b, const Leaf&) { return o.assign((b.channelSum() + a.channelMax().abs() + b.length()).streamChannels(4)); }},
	    {"combined channels, uint8 3 channels", PixelType::UByte, 3, 1,
	     [](Leaf& o, const Leaf& a, const Leaf& b, const Leaf&) { return o.assign(combineChannels(a.head<2>() * 0.5, b.x() + 1.0)); }},
	    {"pixel coordinates, uint8 volume", PixelType::UByte, 3, 4,
	     [](Leaf& o, const Leaf& a, const Leaf&, const Leaf&) { return o.assign(makeCoordinates(*a.image(), PixelCoordinates) * 3.0 + 1.0); }},
	    {"image coordinates, int16", PixelType::Short, 3, 1,
	     [](Leaf& o, const Leaf& a, const Leaf&, const Leaf&) { return o.assign(makeCoordinates(*a.image(), ImageCoordinates) * 100.0); }},
	    {"block view reaching beyond the edge, uint8 2 channels", PixelType::UByte, 2, 1,
	     [](Leaf& o, const Leaf& a, const Leaf& b, const Leaf&) { return o.assign(a.block({2, -1, 0}, {kWidth, kHeight, 1}) * 0.5 + b); }},
	    {"bordered block view, float volume", PixelType::Float, 1, 4,
	     [](Leaf& o, const Leaf& a, const Leaf&, const Leaf&) {
		     return o.assign(Leaf(a.image(), false, Nearest, ClampToBorder, {9, 9, 9, 9}).block({-3, 2, 1}, {kWidth, kHeight, 4}) - 1.0);
	     }},
	    {"linear-form coordinates, float 3 channels", PixelType::Float, 3, 1,
	     [](Leaf& o, const Leaf& a, const Leaf&, const Leaf&) {
		     ImageDescriptor d = a.image()->descriptor();
		     d.channels = 3;
		     const Eigen::Matrix4d m = a.image()->matrixToWorld();
		     const Coordinates<const SharedImage> form(internal::CoordinatesImpl({d}, {m}, {m}, Eigen::Vector4d(0.5, -2.0, 3.0, 7.0), true, PixelCoordinates));
		     return o.assign(form * 1.0);
	     }},
	    {"stash, float 3 channels", PixelType::Float, 3, 1,
	     [](Leaf& o, const Leaf& a, const Leaf&, const Leaf&) {
		     StashVariable<double> v(3);
		     return o.assign(stash(a * 2.0 + 1.0, v / (v.pow2().channelSum() + 0.25).sqrt().streamChannels(3)));
	     }},
	    {"resampled operand, uint16", PixelType::UShort, 1, 1, [](Leaf& o, const Leaf& a, const Leaf& b, const Leaf&) { return o.assign(shiftedResample(a) + b); }},
	    {"constant only, half", PixelType::HFloat, 4, 1, [](Leaf& o, const Leaf&, const Leaf&, const Leaf&) { return o.assign(Scalar<double>(2.75)); }},
	    {"pow with a constant exponent, float", PixelType::Float, 1, 1, [](Leaf& o, const Leaf&, const Leaf& b, const Leaf&) { return o.assign(b.pow(1.5)); }},
	    {"operand mask of a threshold, uint8 3 channels", PixelType::UByte, 3, 1,
	     [](Leaf& o, const Leaf& a, const Leaf& b, const Leaf&) {
		     return o.assign(b * MaskLeaf<Leaf>(a, thresholdMask<std::uint8_t>(3, 40.0)).streamChannels(3));
	     }},
	    {"mask value saturated to int8, mapped int16", PixelType::Short, 1, 2,
	     [](Leaf& o, const Leaf& a, const Leaf& b, const Leaf&) { return o.assign(b - MaskLeaf<Leaf>(a, thresholdMask<std::int8_t>(1, 100.0)) * 500.0); }, 1000, 2},
	    {"disc of pixel coordinates, float volume", PixelType::Float, 1, 3,
	     [](Leaf& o, const Leaf& a, const Leaf&, const Leaf&) { return o.assign(a * MaskLeaf<Leaf>(a, discMask(*a.image())) + 0.25); }},
	    {"mask inside a mask, uint16", PixelType::UShort, 1, 1,
	     [](Leaf& o, const Leaf& a, const Leaf&, const Leaf&) { return o.assign(MaskLeaf<Leaf>(a, nestedMask()) * 1000.0 + a * 0.1); }},
	    {"mask of a resampled operand, uint16 2 channels", PixelType::UShort, 2, 1,
	     [](Leaf& o, const Leaf& a, const Leaf& b, const Leaf&) {
		     return o.assign(b * MaskLeaf<decltype(shiftedResample(a))>(shiftedResample(a), discMask(*a.image())).streamChannels(2));
	     }},
	};
	static_assert(std::size(cases) >= 20);
	for (const ExpressionCase& e : cases)
		runCase(e);
}

namespace
{
	std::uint64_t gpuEvaluations() { return GL::ExpressionGpuBackend::instance().gpuEvaluations(); }

	/// Evaluates `assign` with the GPU backend removed (the CPU reference).
	template <class F>
	auto onCpu(F&& assign)
	{
		setGpuBackend(nullptr);
		auto result = assign();
		GL::ExpressionGpuBackend::install();
		return result;
	}

	std::unique_ptr<SharedImage> gpuFrame(PixelType type, int slices, int channels, int which)
	{
		auto frame = makeFrame(type, slices, channels, which);
		EXPECT_NE(GL::currentTexture(*frame), nullptr);
		return frame;
	}
}

TEST_F(GpuExpression, DeviceChoiceAndFallback)
{
	Log::Capture quiet;
	// Frames the GPU cannot hold stay on the CPU, even when the tree asks for the GPU.
	for (auto [type, channels] : {std::pair{PixelType::Double, 1}, std::pair{PixelType::Int, 2}, std::pair{PixelType::Float, 5}})
	{
		SCOPED_TRACE(std::to_string(pixelTypeCode(type)) + " x" + std::to_string(channels));
		auto a = makeFrame(type, 1, channels, 0);
		auto out = makeFrame(type, 1, channels, 2);
		EXPECT_EQ(GL::currentTexture(*out), nullptr);
		const auto before = gpuEvaluations();
		Leaf lo(*out);
		ASSERT_TRUE(lo.assign(withDeviceStrategy(Leaf(*a) * 2.0 + 1.0, ForceGpu)));
		EXPECT_EQ(gpuEvaluations(), before);
		EXPECT_FALSE(out->hasGl());
		const std::int64_t last = out->descriptor().elementCount() - 1;
		const double expected = element(*a->mem(), last) * 2 + 1;
		EXPECT_NEAR(element(*out->mem(), last), expected, 1e-6 * std::abs(expected));
		Kestrion::Test::expectNoGlError("CPU-only frame");
	}

	// Trees the GPU declines or cannot compile are evaluated on the CPU with the right result; a
	// shader that failed is not built again.
	auto a = gpuFrame(PixelType::Float, 2, 3, 1);
	auto b = gpuFrame(PixelType::UByte, 2, 3, 0);
	const auto cases = std::vector<std::pair<const char*, TreeAssignment>>{
	    {"pow of a vector by a number", [](Leaf& o, const Leaf& a, const Leaf&, const Leaf&) { return o.assign(a.pow(1.5)); }},
	    {"comparison used as a number", [](Leaf& o, const Leaf& a, const Leaf&, const Leaf&) { return o.assign((a > 5.0) * 3.0); }},
	    {"explicit CPU strategy", [](Leaf& o, const Leaf& a, const Leaf&, const Leaf&) { return o.assign(withDeviceStrategy(a + 1.0, CpuOnly)); }},
	    {"typed operand of another element type", [](Leaf& o, const Leaf& a, const Leaf& b, const Leaf&) {
		     return o.assign(a + Array<SharedImage, float>(b.image()));
	     }},
	    {"resampled operand read beyond its border colour", [](Leaf& o, const Leaf& a, const Leaf&, const Leaf&) {
		     return o.assign(shiftedResample(Leaf(a.image(), false, Nearest, ClampToBorder, {9, 9, 9, 9})));
	     }}};
	for (const auto& [name, assign] : cases)
	{
		SCOPED_TRACE(name);
		auto gpuOut = gpuFrame(PixelType::Float, 2, 3, 2);
		auto cpuOut = makeFrame(PixelType::Float, 2, 3, 2);
		Leaf la(*a), lb(*b), lg(*gpuOut), lc(*cpuOut);
		const auto evaluations = gpuEvaluations();
		const bool gpuDone = assign(lg, la, lb, lb);
		const auto compilations = GL::Program::compilationCount();
		EXPECT_EQ(assign(lg, la, lb, lb), gpuDone);
		EXPECT_EQ(GL::Program::compilationCount(), compilations) << "a failed shader was built again";
		EXPECT_EQ(gpuEvaluations(), evaluations);
		EXPECT_EQ(onCpu([&] { return assign(lc, la, lb, lb); }), gpuDone);
		if (gpuDone)
			expectSameImage(*gpuOut->mem(), *cpuOut->mem(), name);
		Kestrion::Test::expectNoGlError(name);
	}

	// Strategy 2 follows the output frame; strategy 1 takes the GPU and makes the GPU copy.
	auto cpuOnlyOut = makeFrame(PixelType::Float, 2, 3, 2);
	Leaf lo(*cpuOnlyOut);
	auto evaluations = gpuEvaluations();
	ASSERT_TRUE(lo.assign(Leaf(*a) + 1.0));
	EXPECT_EQ(gpuEvaluations(), evaluations);
	EXPECT_FALSE(cpuOnlyOut->hasGl());
	ASSERT_TRUE(lo.assign(withDeviceStrategy(Leaf(*a) + 1.0, ForceGpu)));
	EXPECT_EQ(gpuEvaluations(), evaluations + 1);
	EXPECT_TRUE(cpuOnlyOut->hasGl());
	EXPECT_EQ(typed<float>(*cpuOnlyOut)[5], typed<float>(*a)[5] + 1.0f);

	// A set assignment decides per frame: only the frame with a GPU copy runs there.
	auto set = makeSet<float>(3, kWidth, kHeight, 1, 1, [](int i, int x, int, int, int) { return i * 10 + x; });
	ASSERT_NE(GL::currentTexture(*set->get(1)), nullptr);
	evaluations = gpuEvaluations();
	SetLeaf(*set).assign(SetLeaf(*set) * 2.0 + 1.0);
	EXPECT_EQ(gpuEvaluations(), evaluations + 1);
	for (int i = 0; i < 3; ++i)
		EXPECT_EQ(typed<float>(*set, i)[4], (i * 10 + 4) * 2.0f + 1.0f) << "frame " << i;
}

TEST_F(GpuExpression, MasksWithoutGlFormRunOnTheCpu)
{
	// A mask has a GL form only when everything it evaluates has one; otherwise trees holding it run
	// on the CPU, with the right result.
	auto a = gpuFrame(PixelType::Float, 1, 1, 0);
	auto explicitMask = std::make_shared<ExplicitMask>(Eigen::Vector3i(kWidth, kHeight, 1), 1);
	explicitMask->setValue({2, 3, 0}, 0);
	const StashVariable<float> value(1);
	const std::shared_ptr<const Mask> masks[] = {
	    explicitMask,
	    makeOperandMask<float>(MaskLeaf<StashVariable<float>>(value, explicitMask) * (value > 0.0).cast<int>()),
	    makeOperandMask<float>((value > 0.0).cast<int>() * TypedLeaf<float>(&typed<float>(*a)).cast<int>()),
	};
	for (size_t k = 0; k < std::size(masks); ++k)
	{
		SCOPED_TRACE(k);
		EXPECT_EQ(masks[k]->glMask(), nullptr);
		const auto leaf = MaskLeaf<Leaf>(Leaf(*a), masks[k]);
		EXPECT_EQ(leaf.deviceStrategy(), CpuOnly);
		auto gpuOut = gpuFrame(PixelType::Float, 1, 1, 2);
		auto cpuOut = makeFrame(PixelType::Float, 1, 1, 2);
		Leaf lg(*gpuOut), lc(*cpuOut);
		const auto evaluations = gpuEvaluations();
		ASSERT_TRUE(lg.assign(Leaf(*a) * leaf + 1.0));
		EXPECT_EQ(gpuEvaluations(), evaluations);
		ASSERT_TRUE(onCpu([&] { return lc.assign(Leaf(*a) * leaf + 1.0); }));
		expectSameImage(*gpuOut->mem(), *cpuOut->mem(), "mask " + std::to_string(k));
	}
	EXPECT_NE(thresholdMask<std::uint16_t>(2, 3.0)->glMask(), nullptr);
	EXPECT_EQ(thresholdMask<Half>(1, 3.0)->glMask(), nullptr) << "half values have no conversion on the GPU";
	Kestrion::Test::expectNoGlError();
}

TEST_F(GpuExpression, NamedMaskInstancesShareOneProgram)
{
	// A projector takes an input and an output mask into one program: two instances of one mask,
	// each with its own expression include, compile together and take their own uniforms.
	const std::shared_ptr<const Mask> mask = nestedMask();
	auto* gl = const_cast<GlMask*>(mask->glMask());
	ASSERT_NE(gl, nullptr);
	const auto in = gl->createMultiInclude("maskIn");
	const auto out = gl->createMultiInclude("maskOut");
	EXPECT_TRUE(in->dependentIncludes().empty()) << "the expression include is part of each instance";
	const std::string code = GL::assembleIncludes({in.get(), out.get()});
	const std::string fragment = "#version 450 compatibility\n" + glslPreamble() + code +
	                             "layout(location = 0) out vec4 result;\n"
	                             "void main() { ivec3 p = ivec3(gl_FragCoord.xy, 0); "
	                             "result = vec4(maskInValue(p, vec4(30000.0)), maskOutValue(p, vec4(1.0)), 0.0, 1.0); }\n";
	const std::string vertex = "#version 450 compatibility\nvoid main() { gl_Position = vec4(0.0, 0.0, 0.0, 1.0); }\n";
	std::string log;
	auto program = GL::Program::create(vertex, fragment, &log);
	ASSERT_TRUE(program) << log << "\n" << code;
	EXPECT_TRUE(in->setIncludeArguments(*program));
	EXPECT_TRUE(out->setIncludeArguments(*program));
	for (const char* name : {"maskInMaskInteger", "maskOutMaskTypeScale", "maskInExprmask0MaskTypeScale"})
		EXPECT_TRUE(program->hasArgument(name)) << name;
	Kestrion::Test::expectNoGlError();
}

TEST_F(GpuExpression, InPlaceAndChannelAssignment)
{
	// a *= b reads the output: rendered into a scratch texture and copied back.
	for (auto [type, slices, channels] : {std::tuple{PixelType::Float, 3, 1}, std::tuple{PixelType::UByte, 1, 4}, std::tuple{PixelType::Short, 2, 2}})
	{
		SCOPED_TRACE(std::to_string(pixelTypeCode(type)));
		auto a = gpuFrame(type, slices, channels, 0);
		auto b = gpuFrame(type, slices, channels, 1);
		auto reference = makeFrame(type, slices, channels, 0);
		const auto evaluations = gpuEvaluations();
		Leaf(*a) *= Leaf(*b) * 0.5;
		EXPECT_EQ(gpuEvaluations(), evaluations + 1);
		onCpu([&] { return Leaf(*reference).assign(Leaf(*reference) * (Leaf(*b) * 0.5)); });
		expectSameImage(*a->mem(), *reference->mem(), "in place");
		Kestrion::Test::expectNoGlError("in place");
	}

	// Channel writes: the listed channels change, the others keep their bits, the caller's
	// colour mask comes back.
	glColorMask(GL_TRUE, GL_FALSE, GL_TRUE, GL_FALSE);
	for (auto [type, channels] : {std::pair{PixelType::UShort, 4}, std::pair{PixelType::Float, 3}})
	{
		SCOPED_TRACE(std::to_string(pixelTypeCode(type)));
		auto a = gpuFrame(type, 1, channels, 0);
		auto gpuOut = gpuFrame(type, 1, channels, 2);
		auto cpuOut = makeFrame(type, 1, channels, 2);
		auto original = makeFrame(type, 1, channels, 2);
		// Channel 2 <- a.x * 2 and channel 0 <- a.y; channels 1 and 3 keep their bits.
		auto writeTwo = [&](SharedImage& out) { return internal::makeView(Leaf(out), {2, 0}).assign(combineChannels(Leaf(*a).x() * 2.0, Leaf(*a).y())); };
		// Channel 1 <- channel 2 + 1, reading the output itself.
		auto writeOne = [&](SharedImage& out) { return internal::makeView(Leaf(out), {1}).assign(internal::makeView(Leaf(out), {2}) + 1.0); };
		const auto evaluations = gpuEvaluations();
		ASSERT_TRUE(writeTwo(*gpuOut));
		EXPECT_EQ(gpuEvaluations(), evaluations + 1);
		const MemImage& written = *gpuOut->mem();
		const MemImage& before = *original->mem();
		const std::int64_t bytes = written.byteSize() / written.descriptor().elementCount();
		for (std::int64_t p = 0; p < kWidth * kHeight; ++p)
			for (int c : {1, 3})
			{
				if (c >= channels)
					continue;
				const std::int64_t offset = (p * channels + c) * bytes;
				EXPECT_EQ(std::memcmp(static_cast<const char*>(written.rawData()) + offset, static_cast<const char*>(before.rawData()) + offset,
				                      static_cast<size_t>(bytes)),
				          0)
				    << "unwritten channel " << c << " changed at pixel " << p;
			}
		ASSERT_TRUE(writeOne(*gpuOut));
		EXPECT_EQ(gpuEvaluations(), evaluations + 2);
		ASSERT_TRUE(onCpu([&] { return writeTwo(*cpuOut) && writeOne(*cpuOut); }));
		expectSameImage(*gpuOut->mem(), *cpuOut->mem(), "channel writes");
		GLboolean mask[4] = {};
		glGetBooleanv(GL_COLOR_WRITEMASK, mask);
		EXPECT_TRUE(mask[0] && !mask[1] && mask[2] && !mask[3]) << "colour mask not restored";
		Kestrion::Test::expectNoGlError("channel writes");
	}
	glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

namespace
{
	struct Reductions
	{
		Eigen::VectorXd sum, min, max;
		std::vector<Eigen::Vector4i> minAt, maxAt;
	};

	template <class E>
	Reductions reduceAll(const E& e)
	{
		Reductions r;
		r.sum = e.sum();
		r.min = e.min(&r.minAt);
		r.max = e.max(&r.maxAt);
		return r;
	}

	struct ReductionCase
	{
		const char* name;
		PixelType type;
		int channels;
		int slices;
		std::function<Reductions(const Leaf& a, const Leaf& b)> reduce;
		double shift = 0;
		double scale = 1;
	};
}

TEST_F(GpuExpression, ReductionsEqualCpu)
{
	const ReductionCase cases[] = {
	    {"uint8 frame", PixelType::UByte, 1, 1, [](const Leaf& a, const Leaf&) { return reduceAll(a); }},
	    {"mapped int16 volume", PixelType::Short, 3, 3, [](const Leaf& a, const Leaf&) { return reduceAll(a); }, 7, 2},
	    {"negative mapping, uint16", PixelType::UShort, 2, 1, [](const Leaf& a, const Leaf&) { return reduceAll(a); }, -40000, -1},
	    {"float 4 channels", PixelType::Float, 4, 2, [](const Leaf& a, const Leaf&) { return reduceAll(a); }},
	    {"half 2 channels", PixelType::HFloat, 2, 1, [](const Leaf& a, const Leaf&) { return reduceAll(a); }},
	    {"tree over uint8", PixelType::UByte, 2, 2, [](const Leaf& a, const Leaf& b) { return reduceAll(a * b + 1.0); }},
	    {"tree over a half volume", PixelType::HFloat, 1, 3, [](const Leaf& a, const Leaf& b) { return reduceAll(a * 0.5 - b); }},
	};
	for (const ReductionCase& e : cases)
	{
		SCOPED_TRACE(e.name);
		auto a = makeFrame(e.type, e.slices, e.channels, 0, e.shift, e.scale);
		auto b = makeFrame(e.type, e.slices, e.channels, 1, e.shift, e.scale);
		const Reductions cpu = onCpu([&] { return e.reduce(Leaf(*a), Leaf(*b)); });
		ASSERT_NE(GL::currentTexture(*a), nullptr);
		ASSERT_NE(GL::currentTexture(*b), nullptr);
		const auto evaluations = gpuEvaluations();
		const Reductions gpu = e.reduce(Leaf(*a), Leaf(*b));
		EXPECT_EQ(gpuEvaluations(), evaluations + 3);
		ASSERT_EQ(gpu.sum.size(), e.channels);
		for (int c = 0; c < e.channels; ++c)
		{
			EXPECT_NEAR(gpu.sum[c], cpu.sum[c], 1e-5 * std::abs(cpu.sum[c])) << "channel " << c;
			EXPECT_EQ(gpu.min[c], cpu.min[c]) << "channel " << c;
			EXPECT_EQ(gpu.max[c], cpu.max[c]) << "channel " << c;
		}
		EXPECT_EQ(gpu.minAt, cpu.minAt);
		EXPECT_EQ(gpu.maxAt, cpu.maxAt);
		Kestrion::Test::expectNoGlError(e.name);
	}
}
