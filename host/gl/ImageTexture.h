#pragma once
// The GPU copy of a frame: a texture kept in sync with the frame's CPU copy through the frame's
// dirty flags (SharedImage::setDirtyMem / setDirtyGl). GPU code gets the frame's texture through
// currentTexture(), which creates the copy on first use and uploads the CPU copy when that is the
// newer one; after rendering into the texture it calls setDirtyGl() on the frame, and the next
// CPU access downloads.
#include "host/lib/SharedImage.h"

#include <memory>

namespace Kestrion::GL
{
	class Texture;

	class ImageTexture : public SharedImage::GpuCopy
	{
	public:
		explicit ImageTexture(std::unique_ptr<Texture> texture);
		~ImageTexture() override;

		bool download(MemImage& mem) override;
		bool upload(const MemImage& mem) override;
		Texture& texture() { return *m_texture; }

	private:
		std::unique_ptr<Texture> m_texture;
	};

	/// The frame's texture, current with the frame's contents; null (with a log line) when the
	/// frame has no contents, cannot live on the GPU (see Texture::isSupported) or the upload fails.
	/// A GPU copy whose layout no longer fits the frame (after SharedImage::assign) is replaced.
	Texture* currentTexture(SharedImage& frame);
}
