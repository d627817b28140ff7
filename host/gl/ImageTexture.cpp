#include "host/gl/ImageTexture.h"

#include "host/core/Log.h"
#include "host/gl/Texture.h"

namespace Kestrion::GL
{
	ImageTexture::ImageTexture(std::unique_ptr<Texture> texture)
		: m_texture(std::move(texture))
	{
	}

	ImageTexture::~ImageTexture() = default;

	bool ImageTexture::download(MemImage& mem)
	{
		return m_texture->download(mem);
	}

	bool ImageTexture::upload(const MemImage& mem)
	{
		return m_texture->upload(mem);
	}

	namespace
	{
		bool fits(const Texture& texture, const ImageDescriptor& d)
		{
			return texture.pixelType() == d.pixelType && texture.descriptor().dimensions() == d.dimensions() && texture.channels() == d.channels;
		}
	}

	Texture* currentTexture(SharedImage& frame)
	{
		auto* copy = dynamic_cast<ImageTexture*>(frame.gl());
		if (!copy || !fits(copy->texture(), frame.descriptor()))
		{
			const ImageDescriptor& d = frame.descriptor();
			if (!d.isValid() || !Texture::isSupported(d.pixelType, d.channels))
			{
				Log::log(Log::Warning, "GL.Texture", "A frame of " + d.toString() + " cannot have a GPU copy");
				return nullptr;
			}
			// A new copy starts stale: the frame's CPU copy is uploaded over all of it before use.
			auto texture = Texture::createOverwritten(d);
			if (!texture)
				return nullptr;
			frame.setGl(std::make_unique<ImageTexture>(std::move(texture)));
			copy = static_cast<ImageTexture*>(frame.gl());
		}
		return frame.glCurrent() ? &copy->texture() : nullptr;
	}
}
