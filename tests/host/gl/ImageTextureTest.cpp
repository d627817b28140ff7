/*
 * Exercises the two-way link between a frame's memory image and its GL texture. GL::currentTexture
 * brings the texture up to date and mem() does the same for the memory. Writes go through plain
 * pointers, so the writer has to follow them with setDirtyGl or setDirtyMem, or the other side
 * stays stale. The second half covers what happens when the layout changes or has no GL
 * counterpart.
 */
#include "host/core/LogCapture.h"
#include "host/gl/Framebuffer.h"
#include "host/gl/FullscreenSquare.h"
#include "host/gl/ImageTexture.h"
#include "host/gl/ProgramCache.h"
#include "host/gl/StateGuard.h"
#include "host/gl/Texture.h"
#include "tests/support/GlContext.h"

namespace Kestrion::Test
{
	namespace
	{
		/// Renders a constant into every slice of the texture (the GPU side of a frame changing).
		void fill(GL::Texture& texture, float value)
		{
			GL::Program* program = GL::ProgramCache::global().get(GL::FullscreenSquare::vertexShader(),
																   "#version 450\nuniform float value;\nout vec4 color;\nvoid main() { color = vec4(value); }\n");
			ASSERT_NE(program, nullptr);
			program->setArgument("value", value);
			GL::StateGuard guard;
			GL::Framebuffer framebuffer;
			program->use();
			// The framebuffer takes one layer at a time, so a 3D texture needs one draw per slice.
			for (int layer = 0; layer < texture.slices(); ++layer)
			{
				ASSERT_TRUE(framebuffer.attach(texture, layer));
				framebuffer.bind();
				GL::FullscreenSquare::get()->draw();
			}
		}
	}

	using ImageTextureTest = GlTest;

	TEST_F(ImageTextureTest, DirtyFlagsCarryChangesBothWays)
	{
		// 4 * 3 * 2 * 1 gives 24 elements, so index 23 is the last one and lies in the second
		// slice.
		auto mem = std::make_unique<TypedImage<float>>(4, 3, 2, 1);
		for (std::int64_t i = 0; i < mem->elementCount(); ++i)
			(*mem)[i] = static_cast<float>(i);
		SharedImage frame(std::move(mem));

		GL::Texture* texture = GL::currentTexture(frame);
		ASSERT_NE(texture, nullptr);
		EXPECT_TRUE(frame.isGlCurrent());
		TypedImage<float> uploaded(4, 3, 2, 1);
		ASSERT_TRUE(texture->download(uploaded));
		EXPECT_EQ(uploaded[23], 23.f);

		// GPU -> CPU
		fill(*texture, 7.f);
		// The draw bypassed the frame. Without this call mem() would have no reason to fetch the
		// new texels.
		frame.setDirtyGl();
		EXPECT_FALSE(frame.isMemCurrent());
		const auto* cpu = TypedImage<float>::cast(frame.mem());
		ASSERT_NE(cpu, nullptr);
		EXPECT_EQ((*cpu)[0], 7.f);
		EXPECT_EQ((*cpu)[23], 7.f);

		// CPU -> GPU
		TypedImage<float>::cast(frame.mem())->at(1, 2, 1) = -3.f;
		frame.setDirtyMem();
		EXPECT_FALSE(frame.isGlCurrent());
		// The layout is unchanged, so the new memory contents go into the existing texture object.
		EXPECT_EQ(GL::currentTexture(frame), texture);
		TypedImage<float> back(4, 3, 2, 1);
		ASSERT_TRUE(texture->download(back));
		EXPECT_EQ(back.at(1, 2, 1), -3.f);
		// A 7 here, not the original 0, shows that the upload carried the downloaded GPU values.
		EXPECT_EQ(back.at(0, 0, 0), 7.f);
		expectNoGlError();
	}

	TEST_F(ImageTextureTest, NewLayoutGetsNewTextureAndCpuOnlyFramesNone)
	{
		SharedImage frame(std::make_unique<TypedImage<std::uint8_t>>(4, 4, 1, 1));
		GL::Texture* first = GL::currentTexture(frame);
		ASSERT_NE(first, nullptr);
		frame.assign(std::make_unique<TypedImage<std::uint16_t>>(5, 4, 1, 2));
		GL::Texture* second = GL::currentTexture(frame);
		ASSERT_NE(second, nullptr);
		EXPECT_EQ(second->pixelType(), PixelType::UShort);
		EXPECT_EQ(second->channels(), 2);

		// Capturing starts here so that the count covers the double image alone.
		Log::Capture capture;
		SharedImage doubles(std::make_unique<TypedImage<double>>(4, 4, 1, 1));
		EXPECT_EQ(GL::currentTexture(doubles), nullptr);
		EXPECT_FALSE(doubles.hasGl());
		EXPECT_EQ(capture.entries("GL.Texture", Log::Warning).size(), 1u);
		expectNoGlError();
	}
}
