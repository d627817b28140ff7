/*
 * Tests shader includes that can be entered several times into one program under different names.
 * An include writes its code with a base name, and createMultiInclude hands out instances in which
 * that base is replaced by the instance name. assembleIncludes joins the instances and their
 * dependencies into one text, and after the build setIncludeArguments sets the uniforms under the
 * same names. Instances refer back to the include that made them, so they turn invalid when it is
 * destroyed. The last two tests work on text alone and need no GL context.
 */
#include "frame/sdk/GlMultiInclude.h"
#include "host/core/LogCapture.h"
#include "host/gl/Framebuffer.h"
#include "host/gl/FullscreenSquare.h"
#include "host/gl/Program.h"
#include "host/gl/StateGuard.h"
#include "host/gl/Texture.h"
#include "host/lib/MemImage.h"
#include "tests/support/GlContext.h"

namespace Kestrion::Test
{
	namespace
	{
		/// A scaling include: "float expr(float v)" multiplies by the uniform "exprScale".
		class ScaleInclude : public GL::AbstractInclude, public GL::MultiIncludable<ScaleInclude>
		{
		public:
			// The second base argument, "expr", is the text that gets replaced, so the identifiers
			// in includeCode() have to start with it.
			explicit ScaleInclude(std::map<std::string, double> scales)
				: GL::MultiIncludable<ScaleInclude>(this, "expr")
				, m_scales(std::move(scales))
			{
			}
			std::string includeCode() const override { return "uniform float exprScale;\nfloat expr(float v) { return v * exprScale; }\n"; }
			// Returns the address of a member, so every instance reports the same pointer. That
			// identity is what lets the dependency be entered once for several instances.
			std::vector<const GL::AbstractInclude*> dependentIncludes() const override { return {&m_dependency}; }
			bool setIncludeArguments(GL::Program& program, const std::string& name) override
			{
				names.push_back(name);
				// The uniform name is built just as the renaming builds it: "exprIn" gives
				// "exprInScale". at() throws std::out_of_range for an instance name that has no
				// scale.
				return program.setArgument(name + "Scale", m_scales.at(name));
			}
			std::vector<std::string> names;

		private:
			struct Dependency : GL::AbstractInclude
			{
				std::string includeCode() const override { return "const float offset = 0.25;\n"; }
			} m_dependency;
			std::map<std::string, double> m_scales;
		};
	}

	using IncludeTest = GlTest;

	TEST_F(IncludeTest, TwoNamedInstancesShareOneProgram)
	{
		ScaleInclude include({{"exprIn", 2.0}, {"exprOut", 10.0}});
		auto in = include.createMultiInclude("exprIn");
		auto out = include.createMultiInclude("exprOut");
		EXPECT_EQ(in->includeCodeSubstitution(), "uniform float exprInScale;\nfloat exprIn(float v) { return v * exprInScale; }\n");
		EXPECT_EQ(in->dependentIncludes(), include.dependentIncludes());

		// The shared dependency enters once, before both instances.
		const std::string code = GL::assembleIncludes({in.get(), out.get()});
		// Equal first and last positions mean a single occurrence. Both would also be npos if the
		// text were absent, which the next comparison rules out.
		EXPECT_EQ(code.find("const float offset"), code.rfind("const float offset"));
		EXPECT_LT(code.find("const float offset"), code.find("exprIn"));
		// main() itself reads offset, so the program compiles only if the dependency has been
		// entered.
		const std::string fragment = "#version 450\n" + code + "out vec4 color;\nvoid main() { color = vec4(exprIn(1.0) + exprOut(offset)); }\n";
		auto program = GL::Program::create(GL::FullscreenSquare::vertexShader(), fragment);
		ASSERT_NE(program, nullptr);
		// Uniforms belong to a built program, so the arguments can be set only after create().
		EXPECT_TRUE(in->setIncludeArguments(*program));
		EXPECT_TRUE(out->setIncludeArguments(*program));
		EXPECT_EQ(include.names, (std::vector<std::string>{"exprIn", "exprOut"}));

		auto target = GL::Texture::create(ImageDescriptor(PixelType::Float, 2, 2));
		{
			// The inner block ends the guard and the framebuffer before the target is downloaded.
			GL::StateGuard guard;
			GL::Framebuffer framebuffer;
			ASSERT_TRUE(framebuffer.attach(*target));
			framebuffer.bind();
			program->use();
			GL::FullscreenSquare::get()->draw();
		}
		TypedImage<float> result(2, 2);
		ASSERT_TRUE(target->download(result));
		// exprIn(1.0) is 1 * 2 = 2 and exprOut(offset) is 0.25 * 10 = 2.5, together 4.5. These
		// values are exact in float, so a plain comparison works.
		EXPECT_EQ(result[0], 1.0f * 2.0f + 0.25f * 10.0f);
		expectNoGlError();
	}

	TEST_F(IncludeTest, InstancesOutlivingTheirIncludeBecomeInvalid)
	{
		// The program does declare exprInScale, so the failures below come from the lost include
		// and not from an unknown uniform.
		auto program = GL::Program::create(GL::FullscreenSquare::vertexShader(), "#version 450\nuniform float exprInScale;\nout vec4 c;\nvoid main() { c = vec4(exprInScale); }\n");
		ASSERT_NE(program, nullptr);
		std::shared_ptr<GL::MultiAbstractInclude<ScaleInclude>> survivor;
		{
			ScaleInclude include({{"exprIn", 3.0}});
			survivor = include.createMultiInclude("exprIn");
			include.createMultiInclude("released"); // expired at once; the includable must cope
			EXPECT_TRUE(survivor->isValid());
		}
		EXPECT_FALSE(survivor->isValid());
		EXPECT_TRUE(survivor->dependentIncludes().empty());
		EXPECT_TRUE(survivor->includeCodeSubstitution().empty());
		Log::Capture capture(Log::Debug);
		EXPECT_FALSE(survivor->setIncludeArguments(*program));
		// The second call has to fail and log like the first: the message is not limited to one
		// appearance.
		EXPECT_FALSE(survivor->setIncludeArguments(*program));
		EXPECT_EQ(capture.count("Called setIncludeArguments() on an invalid include."), 2u);
		EXPECT_EQ(capture.entries("GL.MultiAbstractInclude", Log::Debug).size(), 2u);
		expectNoGlError();
	}

	TEST(IncludeParts, NamedPartsEnterEveryInstanceRenamed)
	{
		// An include whose dependency is a named instance of another include, named with the
		// include's own base text ("maskPart"), owns it: two instances must not share its identifiers.
		ScaleInclude scale({});
		// An empty scale map is enough because this test never sets arguments. The part is
		// declared before outer, which keeps a plain pointer to it, and so outlives it.
		const auto part = scale.createMultiInclude("maskPart");
		struct Outer : GL::AbstractInclude, GL::MultiIncludable<Outer>
		{
			explicit Outer(const GL::AbstractInclude* part)
				: GL::MultiIncludable<Outer>(this, "mask")
				, part(part)
			{
			}
			std::string includeCode() const override { return "float maskValue(float v) { return maskPart(v) + offset; }\n"; }
			std::vector<const GL::AbstractInclude*> dependentIncludes() const override { return {part}; }
			bool setIncludeArguments(GL::Program&, const std::string&) override { return true; }
			const GL::AbstractInclude* part;
		} outer(part.get());
		const auto in = outer.createMultiInclude("maskIn");
		// Replacing the prefix "mask" by "maskIn" also reaches the part's code: maskPartScale
		// becomes maskInPartScale. The identifier offset does not start with "mask" and stays as
		// it is.
		EXPECT_EQ(in->includeCode(), "uniform float maskInPartScale;\nfloat maskInPart(float v) { return v * maskInPartScale; }\n"
		                             "float maskInValue(float v) { return maskInPart(v) + offset; }\n");
		EXPECT_EQ(in->dependentIncludes(), part->dependentIncludes()) << "the part's shared dependency stays shared";
		// The temporary "maskOut" instance lives until the end of this full expression, long
		// enough for the pointer passed to assembleIncludes.
		const std::string code = GL::assembleIncludes({in.get(), outer.createMultiInclude("maskOut").get()});
		EXPECT_NE(code.find("float maskOutPart("), std::string::npos);
		EXPECT_EQ(code.find("const float offset"), code.rfind("const float offset"));
	}

	TEST(SubstituteIdentifiersTest, RenamesIdentifiersByPrefixOrWhole)
	{
		// Covers the name alone, the name as a prefix, the name at the end of a longer identifier,
		// the name followed by a digit, and the name before a member access.
		const std::string code = "float expr; float exprScale; float myexpr; expr2 = expr.x;";
		EXPECT_EQ(GL::substituteIdentifiers(code, "expr", "exprOut", {}), "float exprOut; float exprOutScale; float myexpr; exprOut2 = exprOut.x;");
		// Whole-identifier matching leaves exprScale and expr2 alone, while expr.x still changes
		// because the dot ends the identifier.
		EXPECT_EQ(GL::substituteIdentifiers(code, "expr", "mask", GL::ShaderTextReplacement::WholeIdentifier),
				  "float mask; float exprScale; float myexpr; expr2 = mask.x;");
		EXPECT_EQ(GL::substituteIdentifiers(code, "", "x", {}), code);
	}
}
