#pragma once
// Runs a drawing function into a one-channel float texture and returns what it drew.
#include "host/gl/Framebuffer.h"
#include "host/gl/StateGuard.h"
#include "host/gl/Texture.h"
#include "host/lib/MemImage.h"
#include "tests/support/GlContext.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace Kestrion::Test
{
	/// The texture's contents after `draw` ran with a framebuffer on it bound (viewport its size);
	/// null, with a test failure, when the texture cannot be made or attached.
	inline std::unique_ptr<TypedImage<float>> renderFloat(int width, int height, const std::function<void()>& draw, const char* what)
	{
		auto texture = GL::Texture::create(ImageDescriptor(PixelType::Float, width, height));
		GL::Framebuffer framebuffer;
		if (!texture || !framebuffer.attach(*texture))
		{
			ADD_FAILURE() << "no float render target for " << what;
			return nullptr;
		}
		{
			GL::StateGuard guard;
			framebuffer.bind();
			draw();
		}
		expectNoGlError(what);
		auto image = std::make_unique<TypedImage<float>>(width, height);
		if (!texture->download(*image))
			return nullptr;
		return image;
	}
}
