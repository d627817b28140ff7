/*
 * Checks what a GL context reports about itself, how the current context moves between two of
 * them, and that versionInfo follows whichever is current. The tests use the fixture's shared
 * context, so one that releases it must make it current again.
 */
#include "host/gl/VersionInfo.h"
#include "tests/support/GlContext.h"

#include <epoxy/gl.h>

namespace Kestrion::Test
{
	using ContextTest = GlTest;

	TEST_F(ContextTest, IsCurrentOpenGl45CompatibilityWithDriverStrings)
	{
		EXPECT_TRUE(context().isCurrent());
		EXPECT_GE(context().glVersion(), 45);
		EXPECT_TRUE(context().isCompatibilityProfile());
		EXPECT_FALSE(context().vendor().empty());
		EXPECT_FALSE(context().renderer().empty());
		EXPECT_EQ(context().version(), reinterpret_cast<const char*>(glGetString(GL_VERSION)));
		expectNoGlError();
	}

	TEST_F(ContextTest, SecondContextCanBeMadeCurrentAndBack)
	{
		// Held directly: the fixture's accessor would make the shared context current again.
		GL::Context* shared = glContext();
		auto other = GL::Context::create();
		ASSERT_NE(other, nullptr);
		EXPECT_TRUE(other->isCurrent());
		EXPECT_FALSE(shared->isCurrent());
		EXPECT_TRUE(shared->makeCurrent());
		EXPECT_TRUE(shared->isCurrent());
		// Destroying a context that is not current must leave the current one alone.
		other.reset();
		EXPECT_TRUE(shared->isCurrent());
		expectNoGlError();
	}

	TEST_F(ContextTest, VersionInfoReportsTheCurrentContext)
	{
		const GL::VersionInfo info = GL::versionInfo();
		EXPECT_EQ(info.version.major * 10 + info.version.minor, context().glVersion());
		EXPECT_TRUE(info.atLeast(4, 3, 0));
		// One minor version above the reported one must be refused, whatever version the driver
		// offers.
		EXPECT_FALSE(info.atLeast(info.version.major, info.version.minor + 1));
		context().doneCurrent();
		EXPECT_EQ(GL::versionInfo().version, GL::Version{}) << "no context, no version";
		// Restores the shared context for the tests that follow.
		EXPECT_TRUE(context().makeCurrent());
	}
}
