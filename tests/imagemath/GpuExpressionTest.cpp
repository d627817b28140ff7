// GPU evaluation of expressions against the CPU evaluation of the same trees: device choice and
// fallback, masks, in-place and channel assignment, reductions.
#include "tests/imagemath/GpuExpressionFixture.h"

using namespace Kestrion;
using namespace Kestrion::Test::GpuExpressions;

// Pins down which device evaluates an expression and that the result does not depend on the
// choice. The tests read the backend's evaluation counter before an operation and compare it
// afterwards: unchanged means the CPU did the work, a rise counts the GPU passes. Whether a frame
// has a GPU copy steers the default choice, so gpuFrame or GL::currentTexture must come before the
// assignment under test. CPU references come from onCpu, which removes the process-wide backend
// for one call and installs it again, or from output frames without a texture.
TEST_F(GpuExpression, DeviceChoiceAndFallback)
{
	Log::Capture quiet;
	// Frames the GPU cannot hold stay on the CPU, even when the tree asks for the GPU.
	for (auto [type, channels] : {std::pair{PixelType::Double, 1}, std::pair{PixelType::Int, 2}, std::pair{PixelType::Float, 5}})
	{
		SCOPED_TRACE(std::to_string(pixelTypeCode(type)) + " x" + std::to_string(channels));
		auto a = makeFrame(type, 1, channels, 0);
		auto out = makeFrame(type, 1, channels, 2);
		// Asks for a texture and gets none, so the unchanged counter below follows from the
		// frame's format and not from a texture nobody requested.
		EXPECT_EQ(GL::currentTexture(*out), nullptr);
		const auto before = gpuEvaluations();
		Leaf lo(*out);
		ASSERT_TRUE(lo.assign(withDeviceStrategy(Leaf(*a) * 2.0 + 1.0, ForceGpu)));
		EXPECT_EQ(gpuEvaluations(), before);
		EXPECT_FALSE(out->hasGl());
		// Checks the final element, which a pass that stopped short would miss. For the double
		// frame k = 36 + 30 = 66, a = 66 * 0.37 - 11.3 = 13.12 and the result is 27.24.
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
		     // The leaf claims float while b's frame holds uint8, so static type and stored type
		     // disagree.
		     return o.assign(a + Array<SharedImage, float>(b.image()));
	     }},
	    {"resampled operand read beyond its border colour", [](Leaf& o, const Leaf& a, const Leaf&, const Leaf&) {
		     // Result pixel (12, 0) reads (14, -1), outside the frame, where the border colour
		     // applies.
		     return o.assign(shiftedResample(Leaf(a.image(), false, Nearest, ClampToBorder, {9, 9, 9, 9})));
	     }}};
	for (const auto& [name, assign] : cases)
	{
		SCOPED_TRACE(name);
		// The output has a GPU copy, so the default strategy would lead to the GPU; a counter that
		// stays put therefore shows that the tree itself was declined.
		auto gpuOut = gpuFrame(PixelType::Float, 2, 3, 2);
		auto cpuOut = makeFrame(PixelType::Float, 2, 3, 2);
		Leaf la(*a), lb(*b), lg(*gpuOut), lc(*cpuOut);
		const auto evaluations = gpuEvaluations();
		const bool gpuDone = assign(lg, la, lb, lb);
		// Taken after the first assignment, which may still try to build a shader. Only the second
		// attempt has to do without a build.
		const auto compilations = GL::Program::compilationCount();
		EXPECT_EQ(assign(lg, la, lb, lb), gpuDone);
		EXPECT_EQ(GL::Program::compilationCount(), compilations) << "a failed shader was built again";
		EXPECT_EQ(gpuEvaluations(), evaluations);
		// Success is not presumed: the CPU alone must report the same outcome, and images are
		// compared only when there is a result.
		EXPECT_EQ(onCpu([&] { return assign(lc, la, lb, lb); }), gpuDone);
		if (gpuDone)
			expectSameImage(*gpuOut->mem(), *cpuOut->mem(), name);
		Kestrion::Test::expectNoGlError(name);
	}

	// Strategy 2 follows the output frame; strategy 1 takes the GPU and makes the GPU copy.
	auto cpuOnlyOut = makeFrame(PixelType::Float, 2, 3, 2);
	Leaf lo(*cpuOnlyOut);
	auto evaluations = gpuEvaluations();
	// The operand has a GPU copy but the output has none, and the output decides.
	ASSERT_TRUE(lo.assign(Leaf(*a) + 1.0));
	EXPECT_EQ(gpuEvaluations(), evaluations);
	EXPECT_FALSE(cpuOnlyOut->hasGl());
	ASSERT_TRUE(lo.assign(withDeviceStrategy(Leaf(*a) + 1.0, ForceGpu)));
	EXPECT_EQ(gpuEvaluations(), evaluations + 1);
	EXPECT_TRUE(cpuOnlyOut->hasGl());
	// Element 5 is channel 2 of pixel 1: k = 2 + 10 = 12, a = 12 * 0.21 + 0.7 = 3.22, so 4.22 is
	// expected.
	EXPECT_EQ(typed<float>(*cpuOnlyOut)[5], typed<float>(*a)[5] + 1.0f);

	// A set assignment decides per frame: only the frame with a GPU copy runs there.
	auto set = makeSet<float>(3, kWidth, kHeight, 1, 1, [](int i, int x, int, int, int) { return i * 10 + x; });
	// Frame 1 alone gets a texture, so the assignment over three frames must raise the counter by
	// one.
	ASSERT_NE(GL::currentTexture(*set->get(1)), nullptr);
	evaluations = gpuEvaluations();
	SetLeaf(*set).assign(SetLeaf(*set) * 2.0 + 1.0);
	EXPECT_EQ(gpuEvaluations(), evaluations + 1);
	// Checks the frames of both devices: element 4 of frame 2 holds 24 and becomes 49.
	for (int i = 0; i < 3; ++i)
		EXPECT_EQ(typed<float>(*set, i)[4], (i * 10 + 4) * 2.0f + 1.0f) << "frame " << i;
}

TEST_F(GpuExpression, MasksWithoutGlFormRunOnTheCpu)
{
	// A mask has a GL form only when everything it evaluates has one; otherwise trees holding it run
	// on the CPU, with the right result.
	auto a = gpuFrame(PixelType::Float, 1, 1, 0);
	auto explicitMask = std::make_shared<ExplicitMask>(Eigen::Vector3i(kWidth, kHeight, 1), 1);
	// One pixel differs from the rest. With this mask the product vanishes there and the tree
	// yields 0 + 1 = 1.
	explicitMask->setValue({2, 3, 0}, 0);
	const StashVariable<float> value(1);
	// An explicit mask, a tree that contains it, and a tree that reads a typed image. The last
	// keeps the address of a's image, so a has to outlive the masks.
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
		// Operand and output both have GPU copies, which leaves the mask as the one reason to stay
		// on the CPU.
		auto gpuOut = gpuFrame(PixelType::Float, 1, 1, 2);
		auto cpuOut = makeFrame(PixelType::Float, 1, 1, 2);
		Leaf lg(*gpuOut), lc(*cpuOut);
		const auto evaluations = gpuEvaluations();
		ASSERT_TRUE(lg.assign(Leaf(*a) * leaf + 1.0));
		EXPECT_EQ(gpuEvaluations(), evaluations);
		ASSERT_TRUE(onCpu([&] { return lc.assign(Leaf(*a) * leaf + 1.0); }));
		expectSameImage(*gpuOut->mem(), *cpuOut->mem(), "mask " + std::to_string(k));
	}
	// The counterpart: a threshold on uint16 values does have a GL form, so the null results above
	// are not what every mask returns.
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
	// The instance name prefixes the functions and uniforms, as in maskInValue and maskOutValue.
	// Without distinct prefixes the two copies would define the same names twice in one shader.
	const auto in = gl->createMultiInclude("maskIn");
	const auto out = gl->createMultiInclude("maskOut");
	EXPECT_TRUE(in->dependentIncludes().empty()) << "the expression include is part of each instance";
	const std::string code = GL::assembleIncludes({in.get(), out.get()});
	// GLSL wants #version ahead of all other code, so it precedes the preamble. Both value
	// functions feed the output, because a linker may drop uniforms that do not affect it and
	// hasArgument would then fail.
	const std::string fragment = "#version 450 compatibility\n" + glslPreamble() + code +
	                             "layout(location = 0) out vec4 result;\n"
	                             "void main() { ivec3 p = ivec3(gl_FragCoord.xy, 0); "
	                             "result = vec4(maskInValue(p, vec4(30000.0)), maskOutValue(p, vec4(1.0)), 0.0, 1.0); }\n";
	// A fixed position is enough, since the program is linked and given its uniforms but never
	// drawn with.
	const std::string vertex = "#version 450 compatibility\nvoid main() { gl_Position = vec4(0.0, 0.0, 0.0, 1.0); }\n";
	std::string log;
	auto program = GL::Program::create(vertex, fragment, &log);
	ASSERT_TRUE(program) << log << "\n" << code;
	EXPECT_TRUE(in->setIncludeArguments(*program));
	EXPECT_TRUE(out->setIncludeArguments(*program));
	// The third name belongs to the mask nested inside the first instance and carries that
	// instance's prefix too.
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
		// Same grouping as the in-place product, so both round alike. In the uint8 case pixel (12,
		// 6), channel 3 gives 100 * (82 * 0.5) = 4100, far above 255, and both devices must fit it
		// into a byte the same way.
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
		// Starts with the same values as both outputs and is never written, so it keeps the bits
		// that the untouched channels must still have.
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
		// Bytes per channel value, as elementCount includes the channels. For uint16 with four
		// channels, channel 3 of pixel 1 starts at (1 * 4 + 3) * 2 = 14.
		const std::int64_t bytes = written.byteSize() / written.descriptor().elementCount();
		for (std::int64_t p = 0; p < kWidth * kHeight; ++p)
			for (int c : {1, 3})
			{
				// The float frame has three channels, so there is no channel 3 to check.
				if (c >= channels)
					continue;
				const std::int64_t offset = (p * channels + c) * bytes;
				EXPECT_EQ(std::memcmp(static_cast<const char*>(written.rawData()) + offset, static_cast<const char*>(before.rawData()) + offset,
				                      static_cast<size_t>(bytes)),
				          0)
				    << "unwritten channel " << c << " changed at pixel " << p;
			}
		// Has to follow writeTwo, whose channel 2 it reads. At pixel (0, 0) of the uint16 case a.x
		// is 100, channel 2 becomes 200 and channel 1 then 201.
		ASSERT_TRUE(writeOne(*gpuOut));
		EXPECT_EQ(gpuEvaluations(), evaluations + 2);
		ASSERT_TRUE(onCpu([&] { return writeTwo(*cpuOut) && writeOne(*cpuOut); }));
		expectSameImage(*gpuOut->mem(), *cpuOut->mem(), "channel writes");
		// The mask set before the loop differs from GL's all-true default, so code that merely
		// reset the mask would fail here too.
		GLboolean mask[4] = {};
		glGetBooleanv(GL_COLOR_WRITEMASK, mask);
		EXPECT_TRUE(mask[0] && !mask[1] && mask[2] && !mask[3]) << "colour mask not restored";
		Kestrion::Test::expectNoGlError("channel writes");
	}
	// The colour mask is context state and outlasts the loop; later drawing in this context needs
	// all channels writable.
	glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

namespace
{
	// The sums and extremes have one entry per channel; minAt and maxAt hold the positions of the
	// extremes.
	struct Reductions
	{
		Eigen::VectorXd sum, min, max;
		std::vector<Eigen::Vector4i> minAt, maxAt;
	};

	// Makes three separate reductions, which is why the test expects the counter to rise by three.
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
	// A negative scale reverses the order of the stored numbers. For the uint16 case stored =
	// (value - 40000) * -1, so value 100 is stored as 39900 and 30099 as 9901; a minimum taken
	// over stored numbers would pick the wrong end.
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
		// Runs before the operands get their textures, so the reference comes from frames that
		// have not been on the GPU.
		const Reductions cpu = onCpu([&] { return e.reduce(Leaf(*a), Leaf(*b)); });
		ASSERT_NE(GL::currentTexture(*a), nullptr);
		ASSERT_NE(GL::currentTexture(*b), nullptr);
		const auto evaluations = gpuEvaluations();
		const Reductions gpu = e.reduce(Leaf(*a), Leaf(*b));
		EXPECT_EQ(gpuEvaluations(), evaluations + 3);
		ASSERT_EQ(gpu.sum.size(), e.channels);
		for (int c = 0; c < e.channels; ++c)
		{
			// A sum gathers rounding that depends on the order of addition, hence the relative
			// tolerance. A minimum or maximum is one of the values themselves and must match
			// exactly.
			EXPECT_NEAR(gpu.sum[c], cpu.sum[c], 1e-5 * std::abs(cpu.sum[c])) << "channel " << c;
			EXPECT_EQ(gpu.min[c], cpu.min[c]) << "channel " << c;
			EXPECT_EQ(gpu.max[c], cpu.max[c]) << "channel " << c;
		}
		// Ties count as well: channel 0 of the two-channel half frame has its minimum -4 at (0, 0)
		// and again at (5, 5), where k = 40, and both devices must report the same one.
		EXPECT_EQ(gpu.minAt, cpu.minAt);
		EXPECT_EQ(gpu.maxAt, cpu.maxAt);
		Kestrion::Test::expectNoGlError(e.name);
	}
}
