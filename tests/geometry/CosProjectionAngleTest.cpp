// The geometry tagger, the geometry-aware leaf base and the cosine weight leaf: declarations,
// sharing and numbering of taggers, uniform values, and the weight on the CPU and in a shader.
#include "data/SourceDataComponent.h"
#include "geometry/CosProjectionAngle.h"
#include "geometry/GeometryTagger.h"
#include "host/gl/FullscreenSquare.h"
#include "host/gl/Program.h"
#include "host/core/LogCapture.h"
#include "imagemath/ImageMath.h"
#include "tests/data/ConeBeamMetadataTestSets.h"
#include "tests/geometry/FloatRenderTarget.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

using namespace Kestrion;
using namespace Kestrion::CT;
using namespace Kestrion::ImageMath;

namespace
{
	/// Records every upload with its values.
	class RecordingSink : public UniformSink
	{
	public:
		// Keyed by name, so a second upload under the same name replaces the first. Scalars are
		// kept as one-element vectors, which lets the tests read them with [0].
		std::map<std::string, std::vector<double>> values;
		void setArgument(const std::string& name, int v) override { values[name] = {double(v)}; }
		void setArgument(const std::string& name, bool v) override { values[name] = {double(v)}; }
		void setArgument(const std::string& name, float v) override { values[name] = {v}; }
		void setArgument(const std::string& name, double v) override { values[name] = {v}; }
		void setArgument(const std::string& name, const Eigen::Vector2d& v) override { values[name] = {v.x(), v.y()}; }
		void setArgument(const std::string& name, const Eigen::Vector3d& v) override { values[name] = {v.x(), v.y(), v.z()}; }
		// Arrays arrive flattened: two vec2 elements are stored as four numbers in a row.
		void setArgument(const std::string& name, const std::vector<float>& v) override { values[name].assign(v.begin(), v.end()); }
		// A matrix leaves only its name behind, with an empty value list.
		void setArgument(const std::string& name, const Eigen::Matrix4d&) override { values[name] = {}; }
	};

	/// Forwards uploads to a GL program.
	class ProgramSink : public UniformSink
	{
	public:
		// The sink keeps a reference, so the program must outlive it.
		explicit ProgramSink(GL::Program& program)
			: m_program(program)
		{
		}
		// Each overload expects the program to accept the name. A uniform that the leaf uploads
		// but the program does not take fails the test and prints that name.
		void setArgument(const std::string& name, int v) override { EXPECT_TRUE(m_program.setArgument(name, v)) << name; }
		void setArgument(const std::string& name, bool v) override { EXPECT_TRUE(m_program.setArgument(name, v)) << name; }
		void setArgument(const std::string& name, float v) override { EXPECT_TRUE(m_program.setArgument(name, v)) << name; }
		void setArgument(const std::string& name, double v) override { EXPECT_TRUE(m_program.setArgument(name, v)) << name; }
		void setArgument(const std::string& name, const Eigen::Vector2d& v) override { EXPECT_TRUE(m_program.setArgument(name, v)) << name; }
		void setArgument(const std::string& name, const Eigen::Vector3d& v) override { EXPECT_TRUE(m_program.setArgument(name, v)) << name; }
		void setArgument(const std::string& name, const std::vector<float>& v) override { EXPECT_TRUE(m_program.setArgument(name, v)) << name; }
		void setArgument(const std::string& name, const Eigen::Matrix4d& v) override { EXPECT_TRUE(m_program.setArgument(name, v)) << name; }

	private:
		GL::Program& m_program;
	};

	// The returned setter sends nothing to the sink and only notes that it was called and under
	// which name, so the vector shows the order of uploads. It holds the vector by reference, so
	// the vector must outlive each tagger and tagger copy that carries the setter.
	GeometryTagger::UniformSetter recordName(std::vector<std::string>& names)
	{
		return [&names](UniformSink&, const SharedImageSet&, const std::string& name, const std::vector<int>&) { names.push_back(name); };
	}

	// The text is captured by value, so a temporary argument is fine here.
	GeometryTagger::VariableGenerator constantText(const std::string& text)
	{
		return [text](const std::string&, const std::string&, const std::vector<int>&) { return text; };
	}

	// The size is odd so that one pixel centre falls on the middle of the detector: pixel 20 lies
	// at 20.5 * 400 / 41 - 200 = 0 mm, where the weight is exactly 1.
	constexpr int kSize = 41;

	/// Two frames of a legacy C-arm with SDD 1000 mm and a 400 x 400 mm detector of 41 x 41 pixels.
	std::unique_ptr<SharedImageSet> legacySet()
	{
		TestSets::ensureRegistered();
		ImageDescriptor d(PixelType::Float, kSize, kSize);
		// 41 pixels of 400 / 41 mm span 400 mm, the same size that is written into the geometry
		// below. The two must agree, because the expected weights are computed from this pitch.
		d.spacing = Eigen::Vector3d(400.0 / kSize, 400.0 / kSize, 1);
		auto set = TestSupport::makeSet(2, d, 0.0, [](int, int, int, int) { return 0.0; });
		Utils::makeConeBeamData(*set);
		ConeBeamGeometry& g = ConeBeamMetadata::get(*set)->geometry();
		// This overwrites the whole geometry through the reference, so the detector size has to be
		// set after it.
		g = TestSets::circularGeometry();
		g.detSizeX = g.detSizeY = 400;
		return set;
	}

	/// D / sqrt(D^2 + r^2) at the centre of pixel (x, y) of the centred 400 mm detector.
	double expectedWeight(int x, int y)
	{
		// For pixel (0, 0) the pitch is about 9.756 mm, rx and ry are about -195.12 mm, and the
		// weight is 1000 / sqrt(1000000 + 76145), about 0.964.
		const double pitch = 400.0 / kSize;
		const double rx = (x + 0.5) * pitch - 200.0, ry = (y + 0.5) * pitch - 200.0;
		return 1000.0 / std::sqrt(1000.0 * 1000.0 + rx * rx + ry * ry);
	}

	/// Two frames in the per-frame representation: detectors 300 and 500 mm wide (60 x 40 pixels)
	/// at 1000 and 1200 mm from their sources.
	std::unique_ptr<SharedImageSet> perFrameSet()
	{
		auto set = TestSets::perFrameSet(2);
		// With 60 columns the pixels are 5 mm and about 8.33 mm wide. They are square, so the 40
		// rows give heights of 200 mm and about 333.3 mm.
		const double widths[] = {300, 500}, distances[] = {1000, 1200};
		for (int i = 0; i < 2; ++i)
		{
			ImageDescriptor d = set->get(i)->descriptor();
			d.spacing = Eigen::Vector3d(widths[i] / 60, widths[i] / 60, 1);
			set->get(i)->setDescriptor(d);
			// The source sits on the z axis of detector space, so its distance from the detector
			// plane is just the size of z.
			SourceDataComponent::getOrCreate(*set, i)->p_locationSourceInDetectorSpace.setValue(Eigen::Vector3d(0, 0, -distances[i]));
		}
		return set;
	}
}

TEST(GeometryTagger, DeclaresInNameOrderOnceUnderItsPrefix)
{
	auto set = TestSets::projectionSet(1);
	// The number goes into the prefix as it is, sign included.
	EXPECT_EQ(GeometryTagger(*set, -3).prefix(), "ConeBeamGeometry-3");

	GeometryTagger empty(*set, 0);
	// Starting from text that is already there shows that the lists append to their argument and
	// do not overwrite it.
	std::string text = "kept\n";
	RecordingSink sink;
	empty.getUniformDefinitionList(text, {1, 2}, "P");
	empty.getVariableDefinitionList(text, {1, 2}, "P");
	EXPECT_EQ(text, "kept\n");
	// Having nothing to upload counts as success.
	EXPECT_TRUE(empty.setArguments(sink, "P", {1, 2}));
	EXPECT_TRUE(sink.values.empty());

	std::vector<std::string> uploaded;
	const GeometryTagger tagger(*set, 0);
	// The names are registered out of alphabetical order on purpose, so the sorted output below
	// cannot come from insertion order. Registration works on a const tagger.
	tagger.addUniform("InvDetSrcRatioSquared", "float", recordName(uploaded));
	tagger.addUniform("DetVerRatio", "int", recordName(uploaded));
	// A name ending in [] is declared as an array with one element per index passed to the list
	// call. The setter still receives the name with its empty brackets.
	tagger.addUniform("DetSrcProj[]", "vec2", recordName(uploaded));
	// Registering a name again replaces the earlier entry: the declaration below says float, not
	// int, and the setter runs once for it.
	tagger.addUniform("DetVerRatio", "float", recordName(uploaded));
	tagger.addVariable("Zeta", "float", constantText("1.0"));
	// A generator gets the tagger's own prefix and the caller's prefix separately. Uniform names
	// carry both, while the declared variable carries only the tagger's, so the generator has to
	// put p + t in front of a uniform it refers to.
	tagger.addVariable("Alpha", "vec2", [](const std::string& t, const std::string& p, const std::vector<int>& indices) {
		return p + t + "DetSrcProj[" + std::to_string(indices.size() - 1) + "]";
	});

	text = "kept\n";
	// The indices have gaps, but only their count matters for the declarations: five entries give
	// an array of size 5, whose last element is 4.
	const std::vector<int> five = {0, 3, 4, 7, 9};
	tagger.getUniformDefinitionList(text, five, "P");
	EXPECT_EQ(text, "kept\n"
	                "uniform vec2 PConeBeamGeometry0DetSrcProj[5];\n"
	                "uniform float PConeBeamGeometry0DetVerRatio;\n"
	                "uniform float PConeBeamGeometry0InvDetSrcRatioSquared;\n");
	text.clear();
	tagger.getVariableDefinitionList(text, five, "P");
	EXPECT_EQ(text, "vec2 ConeBeamGeometry0Alpha = PConeBeamGeometry0DetSrcProj[4];\nfloat ConeBeamGeometry0Zeta = 1.0;\n");

	EXPECT_TRUE(tagger.setArguments(sink, "P", five));
	const std::vector<std::string> expected = {"PConeBeamGeometry0DetSrcProj[]", "PConeBeamGeometry0DetVerRatio", "PConeBeamGeometry0InvDetSrcRatioSquared"};
	EXPECT_EQ(uploaded, expected);

	// Copies are deep: registering in the copy leaves the original alone.
	const GeometryTagger copy = tagger;
	copy.addUniform("Extra", "float", recordName(uploaded));
	// Four is the three distinct names plus Extra; the repeated DetVerRatio counts once.
	EXPECT_EQ(copy.numUniforms(), 4);
	EXPECT_EQ(tagger.numUniforms(), 3);
}

TEST(GeometryTagger, EmptyFunctionsRaiseAtUse)
{
	auto set = TestSets::projectionSet(1);
	const GeometryTagger tagger(*set, 0);
	// An empty function is accepted at registration. The exception comes from std::function when
	// the list or the upload calls it.
	tagger.addVariable("V", "float", nullptr);
	tagger.addUniform("U", "float", nullptr);
	std::string text;
	RecordingSink sink;
	EXPECT_THROW(tagger.getVariableDefinitionList(text, {0}, ""), std::bad_function_call);
	EXPECT_THROW(tagger.setArguments(sink, "", {0}), std::bad_function_call);
}

TEST(CosProjectionAngle, ScalarTimesLeafGivesTheLeafDeclarations)
{
	auto set = legacySet();
	const auto node = 2.0 * CosProjectionAngle(*set);
	EXPECT_EQ(node.numImgs(), 2);
	EXPECT_EQ(node.deviceStrategy(), ForceGpu);

	// The expression text is built before declarations or uploads are requested, the order
	// followed throughout these tests.
	const std::string expression = node.evalString(true);
	std::string uniforms, variables;
	std::vector<int> units;
	node.getUniformDefinitionList(uniforms, units, "");
	node.getVariableDefinitionList(variables, units, "");
	// The array has one element for each of the two frames, and the scalar's uniform stands beside
	// the three of the tagger.
	EXPECT_EQ(uniforms, "uniform float scalard0;\n"
	                    "uniform vec2 ConeBeamGeometry0DetSrcProj[2];\n"
	                    "uniform float ConeBeamGeometry0DetVerRatio;\n"
	                    "uniform float ConeBeamGeometry0InvDetSrcRatioSquared;\n");
	// DetPos is the offset from the source's projection in units of the detector width: x keeps
	// its scale and y is multiplied by height over width. The expression then needs just one
	// factor, the squared ratio of width to source distance.
	EXPECT_EQ(variables, "vec2 ConeBeamGeometry0DetPos = vec2(1,ConeBeamGeometry0DetVerRatio)*(tc.xy -  ConeBeamGeometry0DetSrcProj[index]);\n"
	                     "float ConeBeamGeometry0InvDetSrcRatioSquaredVar = ConeBeamGeometry0InvDetSrcRatioSquared;\n");
	EXPECT_NE(expression.find("inversesqrt(1 + ConeBeamGeometry0InvDetSrcRatioSquaredVar*( dot(ConeBeamGeometry0DetPos,ConeBeamGeometry0DetPos)))"),
	          std::string::npos)
	    << expression;

	// The frame leaf of output frame 1 declares one array element and uploads that frame's values.
	const auto frameNode = node.convertToSharedImgExpr(1);
	frameNode.evalString(true);
	uniforms.clear();
	frameNode.getUniformDefinitionList(uniforms, units, "");
	EXPECT_NE(uniforms.find("uniform vec2 ConeBeamGeometry0DetSrcProj[1];\n"), std::string::npos);
	RecordingSink sink;
	// Four uploads: the scalar and the three uniforms of the tagger.
	EXPECT_EQ(frameNode.setArguments(sink, units, ""), 4);
	EXPECT_EQ(sink.values.at("scalard0"), std::vector<double>{2.0});
	const auto& s = sink.values.at("ConeBeamGeometry0DetSrcProj");
	ASSERT_EQ(s.size(), 2u);
	// The source projects onto the middle of the detector, which is 0.5 in texture coordinates on
	// both axes.
	EXPECT_NEAR(s[0], 0.5, 1e-7);
	EXPECT_NEAR(s[1], 0.5, 1e-7);
	EXPECT_NEAR(sink.values.at("ConeBeamGeometry0DetVerRatio")[0], 1.0, 1e-12);
	// The detector is 400 mm wide and 1000 mm from the source, so the value is (400 / 1000)^2 =
	// 0.16.
	EXPECT_NEAR(sink.values.at("ConeBeamGeometry0InvDetSrcRatioSquared")[0], 0.16, 1e-12);
}

TEST(CosProjectionAngle, LeavesShareOneTaggerPerSet)
{
	auto a = legacySet();
	auto b = legacySet();
	const CosProjectionAngle onA(*a);
	// The tree is (leaf on a * leaf on a) + leaf on b, so the product is the left child of the sum
	// and the leaf on b is the right one.
	const auto sameSet = onA * CosProjectionAngle(*a) + CosProjectionAngle(*b);
	sameSet.evalString(true);
	const auto& product = sameSet.lhsExpr();
	const auto& first = product.lhsExpr();
	const auto& second = product.rhsExpr();
	const auto& other = sameSet.rhsExpr();
	// The leaf that is tagged first owns the tagger for its set. A later leaf on the same set
	// points to that tagger and takes over its name, while a leaf on another set gets the next
	// number.
	EXPECT_TRUE(first.ownsTagger());
	EXPECT_FALSE(second.ownsTagger());
	EXPECT_EQ(second.tagger(), first.tagger());
	EXPECT_EQ(first.names(), "ConeBeamGeometry0");
	EXPECT_EQ(second.names(), "ConeBeamGeometry0");
	EXPECT_EQ(other.names(), "ConeBeamGeometry1");
	EXPECT_TRUE(other.ownsTagger());

	std::string uniforms;
	std::vector<int> units;
	sameSet.getUniformDefinitionList(uniforms, units, "");
	for (const char* line : {"uniform float ConeBeamGeometry0DetVerRatio;\n", "uniform float ConeBeamGeometry1DetVerRatio;\n"})
	{
		const size_t at = uniforms.find(line);
		EXPECT_NE(at, std::string::npos) << line;
		// Searching again from one character past the first hit finds any repeat, which GLSL would
		// reject as a redefinition.
		EXPECT_EQ(uniforms.find(line, at + 1), std::string::npos) << line << " twice";
	}
	RecordingSink sink;
	// A leaf that does not own its tagger uploads nothing, so shared uniforms are sent once, by
	// the owner.
	EXPECT_EQ(second.setArguments(sink, units, ""), 0);
	EXPECT_TRUE(sink.values.empty());
	EXPECT_EQ(first.setArguments(sink, units, ""), 3);

	// Tagged again in another order, the former owner drops its tagger instead of declaring twice.
	internal::TaggingMap tags;
	internal::CounterMap counters;
	// The maps are empty, so ownership is decided anew and goes to whichever leaf is tagged first,
	// here the former borrower.
	second.tagAndAssignNames(tags, counters, "");
	first.tagAndAssignNames(tags, counters, "");
	EXPECT_TRUE(second.ownsTagger());
	EXPECT_FALSE(first.ownsTagger());
	uniforms.clear();
	first.getUniformDefinitionList(uniforms, units, "");
	EXPECT_TRUE(uniforms.empty());
}

TEST(CosProjectionAngle, PassValuesAreRatiosOfSums)
{
	auto set = perFrameSet();
	const CosProjectionAngle leaf(*set);
	leaf.evalString(true);
	RecordingSink sink;
	std::vector<int> units;
	EXPECT_EQ(leaf.setArguments(sink, units, ""), 3);
	// A pass over both frames uses (300 + 500) / (1000 + 1200), about 0.364, before squaring. The
	// mean of the two separate ratios, 0.3 and 0.417, would be about 0.358 and fail here.
	EXPECT_NEAR(sink.values.at("ConeBeamGeometry0InvDetSrcRatioSquared")[0], std::pow(800.0 / 2200.0, 2), 1e-12);
	// Heights are summed as well: (200 + 333.3) / 800 is about 0.667.
	EXPECT_NEAR(sink.values.at("ConeBeamGeometry0DetVerRatio")[0], (200.0 + 1000.0 / 3.0) / 800.0, 1e-12);
	// One vec2 for each of the two frames, flattened to four numbers.
	EXPECT_EQ(sink.values.at("ConeBeamGeometry0DetSrcProj").size(), 4u);

	// Frame by frame, each frame gets its own ratios.
	const auto frame = leaf.convertToSharedImgExpr(1);
	frame.evalString(true);
	EXPECT_EQ(frame.setArguments(sink, units, ""), 3);
	EXPECT_NEAR(sink.values.at("ConeBeamGeometry0InvDetSrcRatioSquared")[0], std::pow(500.0 / 1200.0, 2), 1e-12);

	// A frame without geometry gives values that are not numbers rather than another frame's.
	set->mutableComponents(1).clear();
	// One frame without geometry is enough to spoil the value of the whole pass, even though frame
	// 0 still has its own.
	EXPECT_TRUE(std::isnan(CosProjectionAngleDetail::detVerRatio(*set, {0, 1})));
	EXPECT_TRUE(std::isnan(CosProjectionAngleDetail::invDetSrcRatioSquared(*set, {1})));
}

TEST(CosProjectionAngle, CpuWeightsAreTheCosineOfTheRayAngle)
{
	auto set = legacySet();
	const auto cpu = CosProjectionAngle(*set).convertToSharedImgExpr(1).convertToMemImgExpr<float>();
	for (int y = 0; y < kSize; y += 5)
		for (int x = 0; x < kSize; x += 3)
			EXPECT_NEAR(cpu.eval(0, {x, y, 0, 0}), expectedWeight(x, y), 1e-12) << x << " " << y;
	// On the axis the distance term vanishes, so the comparison can be exact.
	EXPECT_EQ(cpu.eval(0, {kSize / 2, kSize / 2, 0, 0}), 1.0);

	// Through the engine's assignment: a constant times the leaf into every frame of a set.
	auto out = TestSupport::makeSet(2, set->get(0)->descriptor(), 0.0, [](int, int, int, int) { return -1.0; });
	ASSERT_TRUE(Array<SharedImageSet>(out.get()).assign(2.0 * CosProjectionAngle(*set)));
	for (int i = 0; i < 2; ++i)
	{
		const auto* image = TypedImage<float>::cast(out->get(i)->mem());
		ASSERT_NE(image, nullptr);
		for (int y = 0; y < kSize; y += 4)
			for (int x = 0; x < kSize; x += 4)
				EXPECT_NEAR(image->at(x, y), 2.0 * expectedWeight(x, y), 1e-5) << i << ": " << x << " " << y;
	}

	// Replacing frame 0 of the set leaves the leaf's descriptor valid.
	const CosProjectionAngle kept(*set);
	// The leaf was built while frame 0 was 41 pixels wide. It must go on reporting that width and
	// not the 3 of the new image.
	set->replace(0, std::make_shared<SharedImage>(ImageDescriptor(PixelType::Float, 3, 3)));
	EXPECT_EQ(kept.imgDesc().width, kSize);
}

class CosProjectionAngleGl : public Test::GlTest
{
};

TEST_F(CosProjectionAngleGl, ShaderWeightsMatchTheCpuValue)
{
	// The leaf's declarations and text in a minimal program that supplies the engine's `tc` (the
	// output pixel's texture coordinate, y from the top row) and `index` (one frame per pass).
	auto set = legacySet();
	for (int i = 0; i < set->size(); ++i)
	{
		// Converting to a single frame shrinks the projection array to one element, which is why
		// the shader can fix index at 0 for each i.
		const auto leaf = CosProjectionAngle(*set).convertToSharedImgExpr(i);
		const std::string expression = leaf.evalString(true);
		std::string uniforms, variables;
		std::vector<int> units;
		leaf.getUniformDefinitionList(uniforms, units, "");
		leaf.getVariableDefinitionList(variables, units, "");
		// The order of the pieces matters: the version line must come first, uniforms belong at
		// global scope, and tc and index must exist before the variables that use them.
		// gl_FragCoord lies at pixel centres, so tc is (x + 0.5) / 41, matching expectedWeight.
		const std::string fragment = "#version 450\n" + uniforms + "uniform vec2 outputSize;\nlayout(location = 0) out vec4 result;\nvoid main()\n{\n" +
		                             "vec2 tc = gl_FragCoord.xy / outputSize;\nconst int index = 0;\n" + variables + "result = vec4(" + expression + ");\n}\n";
		std::string log;
		auto program = GL::Program::create(GL::FullscreenSquare::vertexShader(), fragment, &log);
		ASSERT_NE(program, nullptr) << log << fragment;
		ProgramSink sink(*program);
		EXPECT_EQ(leaf.setArguments(sink, units, ""), 3);
		// outputSize belongs to this test's program, so it is set directly and is not among the
		// leaf's three uploads.
		EXPECT_TRUE(program->setArgument("outputSize", Eigen::Vector2d(kSize, kSize)));

		const auto image = Kestrion::Test::renderFloat(
		    kSize, kSize,
		    [&] {
			    program->use();
			    GL::FullscreenSquare::get()->draw();
		    },
		    "cosine weight pass");
		ASSERT_TRUE(image);
		// Keeping the largest error gives one message per frame instead of up to 1681.
		double worst = 0.0;
		for (int y = 0; y < kSize; ++y)
			for (int x = 0; x < kSize; ++x)
				worst = std::max(worst, std::abs(image->at(x, y) - expectedWeight(x, y)));
		EXPECT_LT(worst, 1e-5) << "frame " << i;
		EXPECT_EQ(image->at(kSize / 2, kSize / 2), 1.0f) << "frame " << i;
	}
}

TEST_F(CosProjectionAngleGl, EngineEvaluatesTheLeafOnTheGpu)
{
	auto set = legacySet();
	auto out = TestSupport::makeSet(2, set->get(0)->descriptor(), 0.0, [](int, int, int, int) { return -1.0; });
	// The capture has to exist before the assignment in order to see what the evaluation logs.
	Log::Capture log;
	ASSERT_TRUE(Array<SharedImageSet>(out.get()).assign(2.0 * CosProjectionAngle(*set)));
	// The streamed message is evaluated only when the check fails, so front() is not called on an
	// empty list.
	EXPECT_TRUE(log.entries().empty()) << log.entries().front().message;
	for (int i = 0; i < 2; ++i)
	{
		// This is asked before mem() is called below, because fetching the memory image could
		// change the answer.
		EXPECT_FALSE(out->get(i)->isMemCurrent()) << "frame " << i << " was not evaluated on the GPU";
		const auto* image = TypedImage<float>::cast(out->get(i)->mem());
		ASSERT_NE(image, nullptr);
		double worst = 0.0;
		for (int y = 0; y < kSize; ++y)
			for (int x = 0; x < kSize; ++x)
				worst = std::max(worst, std::abs(image->at(x, y) - 2.0 * expectedWeight(x, y)));
		// The bound is twice that of the plain weight, since the values are doubled.
		EXPECT_LT(worst, 2e-5) << "frame " << i;
		EXPECT_EQ(image->at(kSize / 2, kSize / 2), 2.0f);
	}
}
