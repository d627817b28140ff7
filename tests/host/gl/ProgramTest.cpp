/*
 * Tests building GL programs, setting their uniforms, caching them by source text and recording
 * their builds. The fixture builds one program with a uniform of many GLSL types; tests set values
 * through setArgument and read them back with plain GL queries, so the check does not depend on
 * the class under test. Build counts and build records run on beyond a single test, which is why
 * they are compared with a value taken beforehand. The final test covers the order in which a
 * current program is deleted and a state guard ends.
 */
#include "host/core/LogCapture.h"
#include "host/gl/FullscreenSquare.h"
#include "host/gl/Program.h"
#include "host/gl/ProgramBuilds.h"
#include "host/gl/ProgramCache.h"
#include "host/gl/StateGuard.h"
#include "tests/support/GlContext.h"

#include <epoxy/gl.h>

namespace Kestrion::Test
{
	namespace
	{
		// Every uniform enters the sum because a GLSL compiler may drop unused ones, which then
		// have no location. Reading a[2] and pairs[1], the last elements, keeps both arrays at
		// their full declared size.
		const std::string s_fragment = R"(#version 450
uniform float f;
uniform vec3 v;
uniform mat4 m;
uniform int i;
uniform bool b;
uniform float a[3];
uniform vec2 pairs[2];
uniform double d;
uniform uint u;
out vec4 color;
void main() { color = vec4(f + v.x + m[1][2] + float(i) + float(b) + a[2] + pairs[1].y + float(d) + float(u)); }
)";

		// Count has to match the components of the uniform at that location, such as 3 for a vec3
		// or 16 for a mat4, because GL writes that many floats into the buffer.
		std::vector<float> floatsOf(const GL::Program& program, const char* name, int count)
		{
			std::vector<float> values(static_cast<size_t>(count));
			glGetUniformfv(program.id(), glGetUniformLocation(program.id(), name), values.data());
			return values;
		}
	}

	class ProgramTest : public GlTest
	{
	protected:
		void SetUp() override
		{
			// The base set-up comes first: building a program needs the GL context.
			GlTest::SetUp();
			program = GL::Program::create(GL::FullscreenSquare::vertexShader(), s_fragment);
			ASSERT_NE(program, nullptr);
		}
		std::unique_ptr<GL::Program> program;
	};

	TEST_F(ProgramTest, CompileFailureReturnsNullWithTheDriverLog)
	{
		// Capturing covers both failing builds, but the warning count is checked after the first,
		// before the second can add to it.
		Log::Capture capture;
		std::string log;
		auto broken = GL::Program::create(GL::FullscreenSquare::vertexShader(), "#version 450\nout vec4 c;\nvoid main() { c = undefinedName; }\n", &log);
		EXPECT_EQ(broken, nullptr);
		EXPECT_NE(log.find("undefinedName"), std::string::npos) << log;
		EXPECT_NE(log.find("fragment shader"), std::string::npos) << log;
		ASSERT_EQ(capture.entries("GL.Program", Log::Warning).size(), 1u);
		// Has to run before the next create() call, which writes its own text into the same log
		// string.
		EXPECT_NE(capture.entries("GL.Program")[0].message.find(log), std::string::npos);

		// A link error (the fragment stage reads an input no stage writes) goes the same way.
		auto unlinked = GL::Program::create(GL::FullscreenSquare::vertexShader(), "#version 450\nin vec3 missing;\nout vec4 c;\nvoid main() { c = vec4(missing, 1); }\n", &log);
		EXPECT_EQ(unlinked, nullptr);
		EXPECT_FALSE(log.empty());
		expectNoGlError();
	}

	TEST_F(ProgramTest, DoublesAreConvertedToTheDeclaredFloatTypes)
	{
		EXPECT_TRUE(program->setArgument("f", 0.1));
		// The expected value is the float nearest to 0.1, so the conversion must be a plain
		// rounding from double.
		EXPECT_EQ(floatsOf(*program, "f", 1)[0], 0.1f);
		EXPECT_TRUE(program->setArgument("v", Eigen::Vector3d(1.5, -2.25, 1e-3)));
		EXPECT_EQ(floatsOf(*program, "v", 3), (std::vector<float>{1.5f, -2.25f, 1e-3f}));
		// k runs down the columns, so element k in column-major order holds k + 0.5. A transposed
		// upload would put other values at the same positions.
		Eigen::Matrix4d m;
		for (int k = 0; k < 16; ++k)
			m(k % 4, k / 4) = k + 0.5;
		EXPECT_TRUE(program->setArgument("m", m));
		// GLSL m[1][2] is column 1, row 2.
		EXPECT_EQ(floatsOf(*program, "m", 16)[1 * 4 + 2], static_cast<float>(m(2, 1)));
		EXPECT_TRUE(program->setArgument("a", std::vector<float>{1.f, 2.f, 3.f}));
		// Array elements are read one location at a time.
		for (int k = 0; k < 3; ++k)
			EXPECT_EQ(floatsOf(*program, ("a[" + std::to_string(k) + "]").c_str(), 1)[0], k + 1.f);
		// Four floats fill two vec2 elements, so pairs[1] receives the last two, 3 and 4.
		EXPECT_TRUE(program->setArgument("pairs", std::vector<float>{1.f, 2.f, 3.f, 4.f}));
		EXPECT_EQ(floatsOf(*program, "pairs[1]", 2), (std::vector<float>{3.f, 4.f}));
		EXPECT_TRUE(program->setArgument("f", 3));
		EXPECT_EQ(floatsOf(*program, "f", 1)[0], 3.f);

		// A double uniform keeps full precision. A detour through float would return a value
		// different from 0.1.
		EXPECT_TRUE(program->setArgument("d", 0.1));
		double d = 0.0;
		glGetUniformdv(program->id(), glGetUniformLocation(program->id(), "d"), &d);
		EXPECT_EQ(d, 0.1);
		expectNoGlError();
	}

	TEST_F(ProgramTest, IntegerDeclarationsTakeIntegersOnly)
	{
		Log::Capture capture;
		EXPECT_TRUE(program->setArgument("i", 7));
		EXPECT_TRUE(program->setArgument("b", true));
		EXPECT_TRUE(program->setArgument("u", 4));
		GLint i = 0, b = 0;
		glGetUniformiv(program->id(), glGetUniformLocation(program->id(), "i"), &i);
		glGetUniformiv(program->id(), glGetUniformLocation(program->id(), "b"), &b);
		EXPECT_EQ(i, 7);
		EXPECT_EQ(b, 1);

		// Five refusals follow: a fractional value for an int, a negative one for a uint, two
		// components for a vec3, four floats for a three-element array, and three floats where two
		// vec2 need four.
		EXPECT_FALSE(program->setArgument("i", 2.5));
		EXPECT_FALSE(program->setArgument("u", -1));
		EXPECT_FALSE(program->setArgument("v", Eigen::Vector2d(1, 2)));
		EXPECT_FALSE(program->setArgument("a", std::vector<float>{1.f, 2.f, 3.f, 4.f}));
		EXPECT_FALSE(program->setArgument("pairs", std::vector<float>{1.f, 2.f, 3.f}));
		// One warning per refused call. The undeclared name is tried later, so it does not enter
		// this count.
		EXPECT_EQ(capture.entries("GL.Program", Log::Warning).size(), 5u);
		// The refused 2.5 must leave the earlier value in place.
		glGetUniformiv(program->id(), glGetUniformLocation(program->id(), "i"), &i);
		EXPECT_EQ(i, 7);

		EXPECT_FALSE(program->hasArgument("notDeclared"));
		EXPECT_FALSE(program->setArgument("notDeclared", 1.0));
		EXPECT_TRUE(program->hasArgument("a"));
		expectNoGlError();
	}

	TEST_F(ProgramTest, CacheBuildsEachTextOnce)
	{
		// A local cache starts empty, so its counters can be compared with absolute numbers.
		GL::ProgramCache cache;
		// The fixture's own program has already been counted, so the check uses the difference.
		const auto before = GL::Program::compilationCount();
		GL::Program* first = cache.get(GL::FullscreenSquare::vertexShader(), s_fragment);
		GL::Program* second = cache.get(GL::FullscreenSquare::vertexShader(), s_fragment);
		ASSERT_NE(first, nullptr);
		EXPECT_EQ(first, second);
		EXPECT_EQ(cache.compilations(), 1u);
		EXPECT_EQ(GL::Program::compilationCount() - before, 1u);

		// One character more is another program.
		GL::Program* other = cache.get(GL::FullscreenSquare::vertexShader(), s_fragment + "\n");
		EXPECT_NE(other, first);
		EXPECT_EQ(cache.compilations(), 2u);

		Log::Capture capture;
		std::string log;
		EXPECT_EQ(cache.get(GL::FullscreenSquare::vertexShader(), "#version 450\nvoid main() { x; }\n", &log), nullptr);
		EXPECT_FALSE(log.empty());
		// The failed build leaves no entry behind: the two good programs are still the whole
		// cache.
		EXPECT_EQ(cache.size(), 2u);
		expectNoGlError();
	}

	TEST_F(ProgramTest, EveryBuildIsRecordedWithItsNameFingerprintAndTime)
	{
		const std::string named = "#version 450\n// Sums of one row\nlayout(local_size_x = 1) in;\nvoid main() {}\n";
		// Earlier builds, the fixture's among them, are already in the list, so the new records
		// start at this index.
		const size_t before = GL::programBuilds().size();
		ASSERT_NE(GL::Program::createCompute(named), nullptr);
		ASSERT_NE(GL::Program::createCompute(named), nullptr);
		ASSERT_NE(GL::Program::createCompute(named + "#define VARIANT\n"), nullptr);
		ASSERT_NE(GL::Program::create(GL::FullscreenSquare::vertexShader(), s_fragment), nullptr);
		// The pointer r below points into this vector, so it must stay alive until the last check.
		const auto records = GL::programBuilds();
		ASSERT_EQ(records.size(), before + 4);
		const GL::ProgramBuild* r = records.data() + before;
		// The name comes from the comment after the #version line, without its slashes.
		EXPECT_EQ(r[0].name, "Sums of one row");
		// The same text is the same fingerprint; a variant differs in it alone.
		EXPECT_EQ(r[0].fingerprint, r[1].fingerprint);
		EXPECT_NE(r[0].fingerprint, r[2].fingerprint);
		EXPECT_EQ(r[2].name, r[0].name);
		EXPECT_EQ(r[0].fingerprint.size(), 16u);
		// Without a comment in its last stage a program is generated code.
		EXPECT_EQ(r[3].name, "(generated)");
		for (int i = 0; i < 4; ++i)
			EXPECT_GT(r[i].seconds, 0.0);
	}

	TEST_F(ProgramTest, AGuardDoesNotRestoreAProgramDeletedWhileCurrent)
	{
		// A program destroyed while current is only flagged; the next pass makes another current,
		// which deletes it, and its guard must not make the stale name current again.
		program->use();
		program.reset();
		auto next = GL::Program::create(GL::FullscreenSquare::vertexShader(), s_fragment);
		ASSERT_NE(next, nullptr);
		{
			// The guard starts while the deleted program is still current, so that is the program
			// it finds.
			GL::StateGuard guard;
			next->use();
		}
		// Making a deleted program current would raise a GL error, which this check would catch.
		expectNoGlError();
		// Starts at -1 so that a query that writes nothing cannot pass for program 0.
		GLint current = -1;
		glGetIntegerv(GL_CURRENT_PROGRAM, &current);
		EXPECT_EQ(current, 0);
	}
}
