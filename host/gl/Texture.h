#pragma once
// A GL texture holding one image: 2D for a single slice, 3D otherwise.
//
// Element types on the GPU (see GlUtils.h for the normalised units shaders see):
//   uint8, uint16   -> UNORM textures (R8 ... RGBA16), uploaded bit for bit;
//   int8, int16     -> 32-bit float textures holding the normalised value, converted on upload
//                      and rounded back on download, so every value round-trips exactly;
//   half, float     -> R16F ... RGBA32F, bit for bit.
// One to four channels; three-channel images live in four-channel textures (RGB formats need
// not be renderable), and only their first three channels are transferred. 32-bit integer and
// double images and images of more than four channels stay on the CPU: isSupported() is false.
//
// All transfers use the direct-state-access entry points, so no texture binding changes; the
// pixel-store alignment and pixel-buffer bindings are set for the transfer and restored.
#include "host/gl/TextureRecycler.h"
#include "host/lib/ImageDescriptor.h"

#include <cstdint>
#include <memory>

namespace Kestrion
{
	class MemImage;
}

namespace Kestrion::GL
{
	/// How an image of one element type and channel count is stored in a texture.
	struct TextureFormat
	{
		unsigned int internalFormat = 0; ///< sized internal format, e.g. GL_R8
		unsigned int format = 0;         ///< transfer format: GL_RED, GL_RG, GL_RGB, GL_RGBA
		unsigned int type = 0;           ///< transfer type: GL_UNSIGNED_BYTE, ..., GL_FLOAT
		bool normalizedOnCpu = false;    ///< transferred as normalised floats converted on the CPU

		/// The format for an element type and channel count; internalFormat 0 when unsupported.
		static TextureFormat of(PixelType type, int channels);
	};

	class Texture
	{
	public:
		/// Whether images of this element type and channel count can live on the GPU.
		static bool isSupported(PixelType type, int channels);
		/// An uninitialised texture for images of the descriptor; null (with a log line) for an
		/// invalid or unsupported descriptor or when GL cannot allocate it.
		static std::unique_ptr<Texture> create(const ImageDescriptor& descriptor);
		/// As create(), for a caller that writes every texel before anything reads the texture:
		/// it may get the storage of a texture let go of earlier (TextureRecycler.h), former
		/// texels included, instead of new storage.
		static std::unique_ptr<Texture> createOverwritten(const ImageDescriptor& descriptor);
		/// A texture holding a copy of `image`; null as create().
		static std::unique_ptr<Texture> fromImage(const MemImage& image);
		~Texture();
		Texture(const Texture&) = delete;
		Texture& operator=(const Texture&) = delete;

		unsigned int id() const { return m_id; }
		/// GL_TEXTURE_2D or GL_TEXTURE_3D.
		unsigned int target() const { return m_target; }
		bool is3D() const;
		const ImageDescriptor& descriptor() const { return m_descriptor; }
		const TextureFormat& format() const { return m_format; }
		int width() const { return m_descriptor.width; }
		int height() const { return m_descriptor.height; }
		int slices() const { return m_descriptor.slices; }
		int channels() const { return m_descriptor.channels; }
		PixelType pixelType() const { return m_descriptor.pixelType; }

		/// Replaces the contents by `image`, which must have the texture's element type, sizes and
		/// channels; false (with a log line) otherwise.
		bool upload(const MemImage& image);
		/// Writes the contents into `image` (same element type, sizes and channels); false otherwise.
		bool download(MemImage& image) const;
		/// Replaces `count` slices from `first` on of a float texture of one or two channels by
		/// `values` (a voxel's channels together, x fastest); false (with a log line) for another
		/// texture or slices outside it.
		bool uploadSlices(int first, int count, const float* values);
		/// Writes `count` slices from `first` on of a float texture of one or two channels into
		/// `values` (a voxel's channels together, x fastest); false (with a log line) for another
		/// texture or slices outside it.
		bool downloadSlices(int first, int count, float* values) const;
		/// Writes `count` rows from `first` on of a 2D float texture of one or two channels into
		/// `values` (a pixel's channels together, x fastest); false (with a log line) otherwise.
		bool downloadRows(int first, int count, float* values) const;

		/// Sampling: GL_NEAREST (the default) or GL_LINEAR for both minification and magnification.
		void setFilter(unsigned int filter);
		/// Wrapping of all axes: GL_CLAMP_TO_EDGE (the default), GL_CLAMP_TO_BORDER, GL_REPEAT, ...
		void setWrap(unsigned int wrap);
		void setBorderColor(float r, float g, float b, float a);
		/// Binds the texture to a texture unit (glBindTextureUnit).
		void bind(int unit) const;

		/// Bytes of GPU storage the texture takes (three channels are stored as four).
		std::int64_t storageBytes() const;

	private:
		Texture() = default;
		static std::unique_ptr<Texture> make(const ImageDescriptor& descriptor, bool overwritten);
		bool matches(const MemImage& image, const char* what) const;
		TextureRecycler::Layout layout() const;

		unsigned int m_id = 0;
		unsigned int m_target = 0;
		ImageDescriptor m_descriptor;
		TextureFormat m_format;
	};
}
