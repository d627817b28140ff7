/*
 * Draws a constant colour through a framebuffer into a texture, then downloads the texture to see
 * exactly which texels and channels changed. Both drawing tests upload an image, attach it, bind
 * the framebuffer, select the constant program and draw the full-screen square. They do so inside
 * a block, so that the StateGuard has ended before the download and the state checks. The last
 * test draws nothing and checks which attachments are refused and logged.
 */
#include "host/core/LogCapture.h"
#include "host/gl/Framebuffer.h"
#include "host/gl/FullscreenSquare.h"
#include "host/gl/ProgramCache.h"
#include "host/gl/StateGuard.h"
#include "host/gl/Texture.h"
#include "host/lib/MemImage.h"
#include "tests/support/GlContext.h"

#include <epoxy/gl.h>

namespace Kestrion::Test
{
	namespace
	{
		const std::string s_constant = "#version 450\nuniform vec4 value;\nout vec4 color;\nvoid main() { color = value; }\n";
	}

	class FramebufferTest : public GlTest
	{
	protected:
		// The program comes from the global cache and a uniform keeps its value between draws, so
		// each caller passes its colour here before drawing.
		GL::Program* constantProgram(const Eigen::Vector4d& value)
		{
			GL::Program* program = GL::ProgramCache::global().get(GL::FullscreenSquare::vertexShader(), s_constant);
			EXPECT_NE(program, nullptr);
			EXPECT_TRUE(program->setArgument("value", value));
			return program;
		}
	};

	TEST_F(FramebufferTest, RendersConstantIntoOneLayerOf3DTexture)
	{
		TypedImage<std::uint8_t> volume(5, 4, 3, 2);
		// 5 * 4 * 3 * 2 = 120 elements get the distinct values 0 to 119, so a write into a wrong
		// layer, row or channel cannot pass unnoticed.
		for (std::int64_t i = 0; i < volume.elementCount(); ++i)
			volume[i] = static_cast<std::uint8_t>(i);
		auto texture = GL::Texture::fromImage(volume);
		ASSERT_NE(texture, nullptr);
		{
			GL::StateGuard guard;
			GL::Framebuffer framebuffer;
			// Layer 1 is the middle one of three, so an untouched neighbour can be checked on both
			// sides.
			ASSERT_TRUE(framebuffer.attach(*texture, 1));
			framebuffer.bind();
			constantProgram({0.2, 1.0, 0.0, 0.0})->use();
			GL::FullscreenSquare::get()->draw();
		}
		TypedImage<std::uint8_t> back(5, 4, 3, 2);
		ASSERT_TRUE(texture->download(back));
		for (int z = 0; z < 3; ++z)
			for (int y = 0; y < 4; ++y)
				for (int x = 0; x < 5; ++x)
					for (int c = 0; c < 2; ++c)
					{
						// UNORM: round(0.2 * 255) = 51.
						const int expected = z == 1 ? (c == 0 ? 51 : 255) : volume.at(x, y, z, c);
						ASSERT_EQ(back.at(x, y, z, c), expected) << x << "," << y << "," << z << " channel " << c;
					}
		expectNoGlError();
	}

	TEST_F(FramebufferTest, ColorMaskKeepsUnwrittenChannelsAndGuardRestoresState)
	{
		TypedImage<float> image(3, 2, 1, 4);
		for (std::int64_t i = 0; i < image.elementCount(); ++i)
			image[i] = 0.5f + static_cast<float>(i);
		auto texture = GL::Texture::fromImage(image);
		ASSERT_NE(texture, nullptr);
		GLint viewportBefore[4];
		// The viewport depends on the context, so it is recorded before the guard; program,
		// framebuffer and colour mask are compared with fixed values instead.
		glGetIntegerv(GL_VIEWPORT, viewportBefore);
		{
			GL::StateGuard guard;
			GL::Framebuffer framebuffer;
			ASSERT_TRUE(framebuffer.attach(*texture));
			framebuffer.bind();
			glColorMask(GL_FALSE, GL_TRUE, GL_FALSE, GL_TRUE);
			// Negative colours survive because a float texture is not clamped to 0..1, and they
			// match no uploaded value, as those start at 0.5.
			constantProgram({-1.0, -2.0, -3.0, -4.0})->use();
			GL::FullscreenSquare::get()->draw();
		}
		GLint program = -1, framebufferBinding = -1, viewport[4];
		GLboolean mask[4];
		glGetIntegerv(GL_CURRENT_PROGRAM, &program);
		glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &framebufferBinding);
		glGetIntegerv(GL_VIEWPORT, viewport);
		glGetBooleanv(GL_COLOR_WRITEMASK, mask);
		EXPECT_EQ(program, 0);
		EXPECT_EQ(framebufferBinding, 0);
		EXPECT_TRUE(std::equal(viewport, viewport + 4, viewportBefore));
		EXPECT_TRUE(mask[0] && mask[1] && mask[2] && mask[3]);

		TypedImage<float> back(3, 2, 1, 4);
		ASSERT_TRUE(texture->download(back));
		for (std::int64_t p = 0; p < 6; ++p)
		{
			EXPECT_EQ(back[p * 4 + 0], image[p * 4 + 0]);
			EXPECT_EQ(back[p * 4 + 1], -2.f);
			EXPECT_EQ(back[p * 4 + 2], image[p * 4 + 2]);
			EXPECT_EQ(back[p * 4 + 3], -4.f);
		}
		expectNoGlError();
	}

	TEST_F(FramebufferTest, InvalidAttachmentsAreRefused)
	{
		auto volume = GL::Texture::create(ImageDescriptor(PixelType::Float, 4, 4, 3));
		auto other = GL::Texture::create(ImageDescriptor(PixelType::Float, 5, 4));
		ASSERT_TRUE(volume && other);
		Log::Capture capture;
		GL::Framebuffer framebuffer;
		// The volume has layers 0 to 2, so 3 and -1 are the nearest indices outside.
		EXPECT_FALSE(framebuffer.attach(*volume, 3));
		EXPECT_FALSE(framebuffer.attach(*volume, -1));
		EXPECT_TRUE(framebuffer.attach(*volume, 2));
		// A 5 x 4 texture cannot join the 4 x 4 layer already attached, and the refusal must leave
		// that attachment usable.
		EXPECT_FALSE(framebuffer.attach(*other, 0, 1));
		EXPECT_TRUE(framebuffer.isComplete());
		EXPECT_EQ(capture.entries("GL.Framebuffer", Log::Error).size(), 3u);
		expectNoGlError();
	}
}
