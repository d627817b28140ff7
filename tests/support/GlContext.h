#pragma once
// The GL context shared by every test of a test program: one EGL surfaceless OpenGL 4.5
// compatibility-profile context, created on first use and made current on the calling thread.
#include "host/gl/Context.h"

#include <gtest/gtest.h>

namespace Kestrion::Test
{
	/// The process-wide test context, current on the calling thread; null when none can be created
	/// (the reason is logged once).
	GL::Context* glContext();

	/// Takes every pending GL error and fails the current test for each, naming `where`.
	void expectNoGlError(const char* where = "");

	/// Fixture for tests that use GL: the context is current in every test, and no GL error may
	/// be left pending when a test ends.
	class GlTest : public testing::Test
	{
	protected:
		void SetUp() override;
		void TearDown() override;
		GL::Context& context() { return *glContext(); }
	};
}
