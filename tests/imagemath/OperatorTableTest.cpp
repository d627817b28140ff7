/*
 * Checks each operator in its two forms, the CPU function and the GLSL text, and then how whole
 * trees turn into shader code. The text is only usable after a tagging pass has given constants
 * and images their names; declaring uniforms and setting their values then rely on the same
 * numbering. Most tests follow that order: tag, compare the text, compare the declarations, and
 * send the values to a recording sink. Expected strings are compared character by character, so
 * spacing and parentheses are part of the contract.
 */
#include "host/lib/ImageMathGlsl.h"
#include "imagemath/ImageMath.h"
#include "tests/support/Images.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

using namespace Kestrion;
using namespace Kestrion::ImageMath;
using namespace Kestrion::TestSupport;

namespace
{
	constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
	// Infinity is an ordinary expected value here and compares equal to itself; only NaN needs the
	// special path below.
	constexpr double kInf = std::numeric_limits<double>::infinity();

	/// Same value, NaN equal to NaN, and the sign of zero compared.
	void expectSameValue(double got, double expected, const std::string& what)
	{
		// NaN compares unequal even to itself, so an equality check could never pass for it.
		if (std::isnan(expected))
			EXPECT_TRUE(std::isnan(got)) << what << " gave " << got;
		else
		{
			EXPECT_EQ(got, expected) << what;
			// The equality above treats -0.0 and 0.0 as the same, so the sign needs its own check.
			// Rows such as mult -0 and unaryMinus 0 depend on it.
			EXPECT_EQ(std::signbit(got), std::signbit(expected)) << what << " sign";
		}
	}

	/// Records every uniform set.
	class RecordingSink : public UniformSink
	{
	public:
		// The type is stored in front of the value, so a test also notices when the wrong overload
		// was called: a double 4 is kept as "double 4.000000" and an int 1 as "int 1".
		std::map<std::string, std::string> values;
		void setArgument(const std::string& name, int v) override { values[name] = "int " + std::to_string(v); }
		void setArgument(const std::string& name, bool v) override { values[name] = v ? "bool true" : "bool false"; }
		void setArgument(const std::string& name, float v) override { values[name] = "float " + std::to_string(v); }
		void setArgument(const std::string& name, double v) override { values[name] = "double " + std::to_string(v); }
		void setArgument(const std::string& name, const Eigen::Vector2d&) override { values[name] = "vec2"; }
		void setArgument(const std::string& name, const Eigen::Vector3d&) override { values[name] = "vec3"; }
		// Only the element count is kept, which tells a three-channel constant from others but
		// does not check its values.
		void setArgument(const std::string& name, const std::vector<float>& v) override { values[name] = "floats " + std::to_string(v.size()); }
		void setArgument(const std::string& name, const Eigen::Matrix4d&) override { values[name] = "mat4"; }
	};
}

TEST(OperatorTable, CpuValues)
{
	struct Case
	{
		const char* name;
		// Already computed when the table is built, so the loop below only compares.
		double value;
		double expected;
	};
	// The NaN rows pin down operand order: min and max return the right operand only if it
	// compares smaller or larger, so a NaN on the left stays and one on the right is ignored.
	// divideIfNotZero returns 0 for a divisor of 0 or -0, but a NaN divisor is not equal to zero
	// and is divided by, giving NaN. sign gives a positive 0 for both zeros and for NaN.
	const Case cases[] = {
	    {"add", ImgOps::add::value(2, 3), 5},
	    {"minus", ImgOps::minus::value(2, 3), -1},
	    {"mult -0", ImgOps::mult::value(-0.0, 5), -0.0},
	    {"divide 1/0", ImgOps::divide::value(1, 0), kInf},
	    {"divide -1/0", ImgOps::divide::value(-1, 0), -kInf},
	    {"divide 1/-0", ImgOps::divide::value(1, -0.0), -kInf},
	    {"divide 0/0", ImgOps::divide::value(0, 0), kNaN},
	    {"pow (-2)^3", ImgOps::pow::value(-2, 3), -8},
	    {"min keeps left on tie", ImgOps::min::value(-0.0, 0.0), -0.0},
	    {"min NaN left", ImgOps::min::value(kNaN, 1), kNaN},
	    {"min NaN right", ImgOps::min::value(1, kNaN), 1},
	    {"max NaN left", ImgOps::max::value(kNaN, 1), kNaN},
	    {"max NaN right", ImgOps::max::value(1, kNaN), 1},
	    {"max", ImgOps::max::value(2, 7), 7},
	    {"less equal operands", ImgOps::less::value(1, 1), 0},
	    {"lessEqual equal operands", ImgOps::lessEqual::value(1, 1), 1},
	    {"greater", ImgOps::greater::value(2, 1), 1},
	    {"equal NaN", ImgOps::equal::value(kNaN, kNaN), 0},
	    {"equal zeros", ImgOps::equal::value(0.0, -0.0), 1},
	    {"notEqual NaN", ImgOps::notEqual::value(kNaN, kNaN), 1},
	    {"binaryAnd", ImgOps::binaryAnd::value(1, 1), 1},
	    {"binaryAnd false", ImgOps::binaryAnd::value(1, 0), 0},
	    {"atan (y, x)", ImgOps::atan::value(1, -1), std::atan2(1.0, -1.0)},
	    {"divideIfNotZero 6/3", ImgOps::divideIfNotZero::value(6, 3), 2},
	    {"divideIfNotZero 6/0", ImgOps::divideIfNotZero::value(6, 0), 0},
	    {"divideIfNotZero 0/0", ImgOps::divideIfNotZero::value(0, 0), 0},
	    {"divideIfNotZero 6/NaN", ImgOps::divideIfNotZero::value(6, kNaN), kNaN},
	    {"divideIfNotZero 6/-0", ImgOps::divideIfNotZero::value(6, -0.0), 0},
	    {"pow2", ImgOps::pow2::value(-3), 9},
	    {"abs -0", ImgOps::abs::value(-0.0), -0.0},
	    {"abs", ImgOps::abs::value(-2.5), 2.5},
	    {"sqrt -1", ImgOps::sqrt::value(-1), kNaN},
	    {"log 0", ImgOps::log::value(0), -kInf},
	    {"exp", ImgOps::exp::value(0), 1},
	    {"sin", ImgOps::sin::value(0), 0},
	    {"sign 0", ImgOps::sign::value(0.0), 0},
	    {"sign -0", ImgOps::sign::value(-0.0), 0},
	    {"sign -3.5", ImgOps::sign::value(-3.5), -1},
	    {"sign NaN", ImgOps::sign::value(kNaN), 0},
	    {"unaryMinus 0", ImgOps::unaryMinus::value(0.0), -0.0},
	};
	for (const Case& c : cases)
		expectSameValue(c.value, c.expected, c.name);
}

TEST(OperatorTable, GlslTexts)
{
	const std::string x = "x", y = "y";
	struct Case
	{
		// Owns its string, because evalString is called on a temporary operator while the table is
		// built.
		std::string text;
		const char* expected;
	};
	// Operands are put in parentheses so that a nested expression keeps its meaning: a + b times c
	// must become ((a)+(b))*(c). Comparisons are written as function calls since GLSL's < does not
	// work per component on vectors. The length text leaves out its second argument.
	const Case cases[] = {
	    {ImgOps::add().evalString(x, y), "(x)+(y)"},
	    {ImgOps::minus().evalString(x, y), "(x)-(y)"},
	    {ImgOps::mult().evalString(x, y), "(x)*(y)"},
	    {ImgOps::divide().evalString(x, y), "(x)/(y)"},
	    {ImgOps::pow().evalString(x, y), "pow((x), (y))"},
	    {ImgOps::min().evalString(x, y), "min((x), (y))"},
	    {ImgOps::max().evalString(x, y), "max((x), (y))"},
	    {ImgOps::less().evalString(x, y), "lessThan((x), (y))"},
	    {ImgOps::lessEqual().evalString(x, y), "lessThanEqual((x), (y))"},
	    {ImgOps::greater().evalString(x, y), "greaterThan((x), (y))"},
	    {ImgOps::equal().evalString(x, y), "equal((x), (y))"},
	    {ImgOps::notEqual().evalString(x, y), "not(equal((x), (y)))"},
	    {ImgOps::atan().evalString(x, y), "atan((x), (y))"},
	    {ImgOps::binaryAnd().evalString(x, y), "binaryAnd((x), (y))"},
	    {ImgOps::divideIfNotZero().evalString(x, y), "divideIfNotZero((x), (y))"},
	    {ImgOps::pow2().evalString(x), "(x)*(x)"},
	    {ImgOps::abs().evalString(x), "abs(x)"},
	    {ImgOps::sqrt().evalString(x), "sqrt(x)"},
	    {ImgOps::log().evalString(x), "log(x)"},
	    {ImgOps::exp().evalString(x), "exp(x)"},
	    {ImgOps::sin().evalString(x), "sin(x)"},
	    {ImgOps::sign().evalString(x), "sign(x)"},
	    {ImgOps::unaryMinus().evalString(x), "-(x)"},
	    {ImgOps::length().evalString(x, y), "length( x)"},
	};
	for (const Case& c : cases)
		EXPECT_EQ(c.text, c.expected);
}

TEST(OperatorTable, PreambleDefinesEveryFormTheTextsNeed)
{
	const std::string& p = glslPreamble();
	// GLSL's own lessThan, equal and not accept only vectors, so scalar forms have to be defined,
	// as well as forms that mix a vector with a float. Without them a comparison of a one-channel
	// image with a constant would not compile.
	const char* needed[] = {
	    "bool lessThan(float a, float b) { return bool(a < b); }",
	    "bvec3 lessThan(vec3 a, float b) { return bvec3(a.x < b, a.y < b, a.z < b); }",
	    "bvec2 greaterThan(float a, vec2 b) { return bvec2(a > b.x, a > b.y); }",
	    "bvec4 equal(vec4 a, vec4 b) {",
	    "bool equal(bool a, bool b) { return bool(a == b); }",
	    "bvec2 binaryAnd(bvec2 a, bvec2 b) { return bvec2(a.x && b.x, a.y && b.y); }",
	    "bool not(bool a) { return bool(!a); }",
	    "bvec3 not(bvec3 a) { return bvec3(!a.x, !a.y, !a.z); }",
	    "vec2 divideIfNotZero(vec2 a, vec2 b) { return vec2((b.x != 0.0 ? a.x / b.x : 0.0), (b.y != 0.0 ? a.y / b.y : 0.0)); }",
	};
	// A plain substring search, so reformatting the preamble breaks this test even if the GLSL
	// means the same.
	for (const char* line : needed)
		EXPECT_NE(p.find(line), std::string::npos) << line;
	// Comparing addresses shows that repeated calls return the same string object, so a reference
	// to it stays usable across calls.
	EXPECT_EQ(&glslPreamble(), &p);
}

TEST(Uniforms, NamesDeclarationsAndValues)
{
	double shared = 4.0;
	// Both leaves refer to one variable, not to copies of it. That shared address is what makes
	// them a single uniform, as the expected text shows with escalard1 appearing twice.
	Scalar<double&> r1(shared), r2(shared);
	auto tree = (Scalar<double>(2.0) * r1 + r2) / Scalar<float>(3.0f) - Scalar<int>(1);
	// Assigns the names, with "e" as prefix and a separate counter for each value type: d, f and i
	// each start at 0.
	internal::tagAndAssignNamesHelper(tree, "e");
	// With false the names assigned above are kept. The tests that pass true get names without
	// tagging the tree themselves.
	EXPECT_EQ(tree.evalString(false), "((((escalard0)*(escalard1))+(escalard1))/(escalarf0))-(escalari0)");

	std::string declarations;
	std::vector<int> indices;
	tree.getUniformDefinitionList(declarations, indices, "e");
	// Five constants give four declarations, because the shared one is declared once. Double
	// constants are declared as float in the shader, while an int keeps its type.
	EXPECT_EQ(declarations, "uniform float escalard0;\nuniform float escalard1;\nuniform float escalarf0;\nuniform int escalari0;\n");

	RecordingSink sink;
	// The prefix is applied when the values are set, so the same numbering serves another prefix:
	// "b" here, although the tree was tagged with "e". The result counts uniforms, hence 4.
	EXPECT_EQ(tree.setArguments(sink, indices, "b"), 4);
	const std::map<std::string, std::string> expected = {
	    {"bscalard0", "double 2.000000"}, {"bscalard1", "double 4.000000"}, {"bscalarf0", "float 3.000000"}, {"bscalari0", "int 1"}};
	EXPECT_EQ(sink.values, expected);

	// The shared variable is read when the arguments are set.
	shared = 6.0;
	tree.setArguments(sink, indices, "e");
	EXPECT_EQ(sink.values["escalard1"], "double 6.000000");
}

TEST(Uniforms, EqualValuesAreStillTwoUniformsAndRetaggingStartsFresh)
{
	// Two separate constants, each holding its own value. Being equal does not merge them; only
	// referring to the same variable does.
	auto tree = Scalar<double>(1.0) + Scalar<double>(1.0);
	EXPECT_EQ(tree.evalString(true), "(scalard0)+(scalard1)");
	// A second tagging with the same maps finds the leaf's own index and stops declaring.
	internal::TaggingMap tags;
	internal::CounterMap counters;
	tree.tagAndAssignNames(tags, counters, "");
	// The maps already know both leaves from the first pass, so neither counts as new any more and
	// the declaration list below stays empty.
	tree.tagAndAssignNames(tags, counters, "");
	std::string declarations;
	std::vector<int> indices;
	tree.getUniformDefinitionList(declarations, indices, "");
	EXPECT_EQ(declarations, "");
	// Asking for the text with true tags the tree with fresh maps. The numbers come out the same,
	// and both constants are declared again in the list that follows.
	EXPECT_EQ(tree.evalString(true), "(scalard0)+(scalard1)");
	tree.getUniformDefinitionList(declarations, indices, "");
	EXPECT_EQ(declarations, "uniform float scalard0;\nuniform float scalard1;\n");
}

TEST(Uniforms, ChannelWiseConstants)
{
	struct Case
	{
		std::vector<float> values;
		const char* declaration;
		const char* setting;
	};
	// One channel is declared as a float and set through the scalar overload, not as an array of
	// length 1. Three channels become a vec3 that is set from a vector of three floats.
	const Case cases[] = {
	    {{1.0f}, "uniform float channelWiseScalarf0;\n", "float 1.000000"},
	    {{1.0f, 2.0f, 3.0f}, "uniform vec3 channelWiseScalarf0;\n", "floats 3"},
	};
	for (const Case& c : cases)
	{
		// With -1 the channel count is taken from the vector at run time; the pair below fixes it
		// at 2 in the type.
		ChannelWiseScalar<float, -1> constant(c.values);
		EXPECT_EQ(constant.evalString(true), "channelWiseScalarf0");
		std::string declarations;
		std::vector<int> indices;
		constant.getUniformDefinitionList(declarations, indices, "");
		EXPECT_EQ(declarations, c.declaration);
		RecordingSink sink;
		EXPECT_EQ(constant.setArguments(sink, indices, ""), 1);
		EXPECT_EQ(sink.values["channelWiseScalarf0"], c.setting);
	}
	ChannelWiseScalar<double, 2> pair(Eigen::Vector2d(1, 2));
	EXPECT_EQ(pair.evalString(true), "channelWiseScalard0");
	EXPECT_EQ(pair.imgDesc().channels, 2);
}

TEST(GlslText, NodesAroundImageLeaves)
{
	SharedImage frame(constantImage<float>(4, 4, 1, 1, 1));
	SharedImage rgb(constantImage<float>(4, 4, 1, 3, 1));
	Array<SharedImage> f(&frame), c(&rgb);
	// A sampled image is scaled and shifted in the shader, which is why each image brings a scale
	// and an offset besides its sampler. A one-channel frame reads only .r, a three-channel one
	// .rgb.
	const std::string fText = "(texture(image0, kestrionTexCoord).r * image0Scale + image0Offset)";
	EXPECT_EQ(f.evalString(true), fText);
	EXPECT_EQ(f.sqrt().evalString(true), "sqrt(" + fText + ")");
	EXPECT_EQ(Scalar<double>(2.0).sqrt().evalString(true), "sqrt(scalard0)");
	// One sampler for two reads of the same frame.
	EXPECT_EQ((f * f).evalString(true), "(" + fText + ")*(" + fText + ")");
	// The cast takes its width from the operand: float(...) for one channel and vec3(...) for
	// three. An int cast goes through int first but ends as float again, so later arithmetic stays
	// in floating point.
	EXPECT_EQ((f > 0.5).cast<float>().evalString(true), "float(greaterThan((" + fText + "), (scalard0)))");
	EXPECT_EQ((f < 0.5).cast<int>().evalString(true), "float(int(lessThan((" + fText + "), (scalard0))))");
	const std::string cText = "(texture(image0, kestrionTexCoord).rgb * image0Scale + image0Offset)";
	EXPECT_EQ((c > 0.5).cast<float>().evalString(true), "vec3(greaterThan((" + cText + "), (scalard0)))");
	EXPECT_EQ(c.y().evalString(true), "(" + cText + ").y");
	EXPECT_EQ(f.streamChannels(3).evalString(true), "vec3(" + fText + ")");
	EXPECT_EQ(c.length().evalString(true), "length( " + cText + ")");
	// There is no GLSL function for this sum, so the text adds the channels from left to right and
	// repeats the whole operand for each one.
	EXPECT_EQ(c.channelSum().evalString(true), "(((" + cText + ").x)+((" + cText + ").y))+((" + cText + ").z)");
	// Both branches are wrapped in the same constructor, because GLSL's ?: needs equal types on
	// both sides. Constants are numbered in the order of condition, first branch, second branch:
	// 0, 1 and 2.
	EXPECT_EQ(select(f != 0.0, 1.0 / f, 0.0).evalString(true),
	          "(bool(not(equal((" + fText + "), (scalard0)))) ? float((scalard1)/(" + fText + ")) : float(scalard2))");
	// The one-channel condition stays a single bool while both branches are vec3, so the constant
	// is widened to three channels. The second image in the tree is numbered image1.
	EXPECT_EQ(select(f > 0.0, c, 0.0).evalString(true),
	          "(bool(greaterThan((" + fText + "), (scalard0))) ? vec3((texture(image1, kestrionTexCoord).rgb * image1Scale + image1Offset)) : vec3(scalard1))");
	EXPECT_EQ(combineChannels(f, Scalar<double>(5.0)).evalString(true), "vec2(" + fText + ", scalard0)");

	std::string declarations;
	std::vector<int> units;
	(f * c).getUniformDefinitionList(declarations, units, "");
	auto sum = f + 1.0;
	// Called for its side effect: it assigns the names that setArguments needs next.
	sum.evalString(true);
	RecordingSink sink;
	std::vector<int> textureUnits;
	// One constant plus the sampler, scale and offset of the single image make 4.
	EXPECT_EQ(sum.setArguments(sink, textureUnits, ""), 4);
	// A sampler uniform receives the texture unit number, not image data. The same unit is added
	// to the list, which starts empty and ends with just unit 0.
	EXPECT_EQ(sink.values["image0"], "int 0");
	EXPECT_EQ(textureUnits, std::vector<int>{0});
}

TEST(GlslText, VariablesAndTextLeaves)
{
	// The swizzle matches the channel count, and four channels need none. GLSL vectors end at four
	// components, so five channels have no text.
	const std::pair<int, const char*> cases[] = {{1, "varval.r"}, {2, "varval.rg"}, {3, "varval.rgb"}, {4, "varval"}, {5, ""}};
	for (auto [channels, text] : cases)
		EXPECT_EQ(Variable(channels).evalString(true), text) << channels;
	ImageDescriptor d(PixelType::Float, 7, 5, 1, 2);
	// The leaf passes on its text unchanged and takes its size and channels from the descriptor,
	// so hand-written GLSL can stand where an image would. The atan line shows it as an operand on
	// both sides.
	StringLeaf leaf("weight(p)", d);
	EXPECT_EQ(leaf.evalString(true), "weight(p)");
	EXPECT_EQ(leaf.imgDesc(), d);
	EXPECT_EQ(atan(leaf, leaf).evalString(true), "atan((weight(p)), (weight(p)))");
}
