#include "host/gl/Texture.h"

#include "host/core/Log.h"
#include "host/gl/GlError.h"
#include "host/gl/GlUtils.h"
#include "host/gl/TextureRecycler.h"
#include "host/lib/MemImage.h"

#include <epoxy/gl.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace Kestrion::GL
{
	namespace
	{
		constexpr const char* s_category = "GL.Texture";

		/// Tightly packed client memory for one transfer; the caller's pixel-store state comes back afterwards.
		class PixelStoreGuard
		{
		public:
			PixelStoreGuard()
			{
				for (size_t i = 0; i < std::size(s_names); ++i)
					glGetIntegerv(s_names[i], &m_saved[i]);
				glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
				glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
				for (GLenum name : {GL_PACK_ALIGNMENT, GL_UNPACK_ALIGNMENT})
					glPixelStorei(name, 1);
				for (GLenum name : {GL_PACK_ROW_LENGTH, GL_UNPACK_ROW_LENGTH, GL_PACK_IMAGE_HEIGHT, GL_UNPACK_IMAGE_HEIGHT})
					glPixelStorei(name, 0);
			}
			~PixelStoreGuard()
			{
				for (size_t i = 0; i < 6; ++i)
					glPixelStorei(s_names[i], m_saved[i]);
				glBindBuffer(GL_PIXEL_PACK_BUFFER, static_cast<GLuint>(m_saved[6]));
				glBindBuffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(m_saved[7]));
			}

		private:
			static constexpr GLenum s_names[] = {GL_PACK_ALIGNMENT,   GL_UNPACK_ALIGNMENT,  GL_PACK_ROW_LENGTH,           GL_UNPACK_ROW_LENGTH,
												 GL_PACK_IMAGE_HEIGHT, GL_UNPACK_IMAGE_HEIGHT, GL_PIXEL_PACK_BUFFER_BINDING, GL_PIXEL_UNPACK_BUFFER_BINDING};
			GLint m_saved[std::size(s_names)] = {};
		};

		GLenum transferFormat(int channels)
		{
			switch (channels)
			{
				case 1: return GL_RED;
				case 2: return GL_RG;
				case 3: return GL_RGB;
				case 4: return GL_RGBA;
			}
			return 0;
		}

		/// Sized formats for 1, 2 and 4 channels (three channels use the four-channel format).
		TextureFormat formatFor(PixelType type, GLenum r, GLenum rg, GLenum rgba, GLenum transferType, bool normalizedOnCpu, int channels)
		{
			const GLenum internal = channels == 1 ? r : channels == 2 ? rg : rgba;
			return {internal, transferFormat(channels), transferType, normalizedOnCpu};
		}

		template <class T>
		std::vector<float> toNormalized(const T* stored, std::int64_t count, PixelType type)
		{
			const GlUtils::NormalizedRange range = GlUtils::normalizedRange(type);
			std::vector<float> out(static_cast<size_t>(count));
#pragma omp parallel for if (count > 65536)
			for (std::int64_t i = 0; i < count; ++i)
				out[static_cast<size_t>(i)] = static_cast<float>((static_cast<double>(stored[i]) - range.shift) / range.scale);
			return out;
		}

		/// Rounds normalised floats back to stored integers, clamped to the type's range; NaN becomes 0.
		template <class T>
		void fromNormalized(const std::vector<float>& normalized, T* stored, PixelType type)
		{
			const GlUtils::NormalizedRange range = GlUtils::normalizedRange(type);
			const auto count = static_cast<std::int64_t>(normalized.size());
			constexpr double lowest = std::numeric_limits<T>::lowest();
			constexpr double highest = std::numeric_limits<T>::max();
#pragma omp parallel for if (count > 65536)
			for (std::int64_t i = 0; i < count; ++i)
			{
				const double value = std::nearbyint(static_cast<double>(normalized[static_cast<size_t>(i)]) * range.scale + range.shift);
				stored[i] = std::isnan(value) ? T(0) : static_cast<T>(std::clamp(value, lowest, highest));
			}
		}
	}

	TextureFormat TextureFormat::of(PixelType type, int channels)
	{
		if (channels < 1 || channels > 4)
			return {};
		switch (type)
		{
			case PixelType::UByte: return formatFor(type, GL_R8, GL_RG8, GL_RGBA8, GL_UNSIGNED_BYTE, false, channels);
			case PixelType::UShort: return formatFor(type, GL_R16, GL_RG16, GL_RGBA16, GL_UNSIGNED_SHORT, false, channels);
			case PixelType::HFloat: return formatFor(type, GL_R16F, GL_RG16F, GL_RGBA16F, GL_HALF_FLOAT, false, channels);
			case PixelType::Float: return formatFor(type, GL_R32F, GL_RG32F, GL_RGBA32F, GL_FLOAT, false, channels);
			case PixelType::Byte:
			case PixelType::Short: return formatFor(type, GL_R32F, GL_RG32F, GL_RGBA32F, GL_FLOAT, true, channels);
			default: return {};
		}
	}

	bool Texture::isSupported(PixelType type, int channels)
	{
		return TextureFormat::of(type, channels).internalFormat != 0;
	}

	std::unique_ptr<Texture> Texture::create(const ImageDescriptor& descriptor) { return make(descriptor, false); }

	std::unique_ptr<Texture> Texture::createOverwritten(const ImageDescriptor& descriptor) { return make(descriptor, true); }

	std::unique_ptr<Texture> Texture::make(const ImageDescriptor& descriptor, bool overwritten)
	{
		if (!descriptor.isValid() || !isSupported(descriptor.pixelType, descriptor.channels))
		{
			Log::log(Log::Error, s_category, "No texture for an image of " + descriptor.toString());
			return nullptr;
		}
		std::unique_ptr<Texture> texture(new Texture);
		texture->m_descriptor = descriptor;
		texture->m_format = TextureFormat::of(descriptor.pixelType, descriptor.channels);
		texture->m_target = descriptor.slices > 1 ? GL_TEXTURE_3D : GL_TEXTURE_2D;
		TextureRecycler* recycler = overwritten ? TextureRecycler::active() : nullptr;
		texture->m_id = recycler ? recycler->take(texture->layout()) : 0;
		if (texture->m_id)
			// Recycled storage keeps its texels but must not keep its former owner's sampling.
			texture->setBorderColor(0.0f, 0.0f, 0.0f, 0.0f);
		else
		{
			glCreateTextures(texture->m_target, 1, &texture->m_id);
			if (texture->is3D())
				glTextureStorage3D(texture->m_id, 1, texture->m_format.internalFormat, descriptor.width, descriptor.height, descriptor.slices);
			else
				glTextureStorage2D(texture->m_id, 1, texture->m_format.internalFormat, descriptor.width, descriptor.height);
			if (takeErrors("Texture::create") != GL_NO_ERROR)
			{
				Log::log(Log::Error, s_category, "Cannot allocate a texture for " + descriptor.toString());
				return nullptr;
			}
		}
		texture->setFilter(GL_NEAREST);
		texture->setWrap(GL_CLAMP_TO_EDGE);
		return texture;
	}

	std::unique_ptr<Texture> Texture::fromImage(const MemImage& image)
	{
		auto texture = create(image.descriptor());
		if (texture && !texture->upload(image))
			return nullptr;
		return texture;
	}

	Texture::~Texture()
	{
		if (!m_id)
			return;
		if (TextureRecycler* recycler = TextureRecycler::active(); recycler && recycler->keep(m_id, layout(), storageBytes()))
			return;
		glDeleteTextures(1, &m_id);
	}

	TextureRecycler::Layout Texture::layout() const
	{
		return {m_target, m_format.internalFormat, width(), height(), is3D() ? slices() : 1};
	}

	std::int64_t Texture::storageBytes() const
	{
		const int stored = channels() == 3 ? 4 : channels();
		const std::int64_t bytesPerChannel = m_format.type == GL_UNSIGNED_BYTE ? 1 : (m_format.type == GL_FLOAT ? 4 : 2);
		return static_cast<std::int64_t>(width()) * height() * slices() * stored * bytesPerChannel;
	}

	bool Texture::is3D() const
	{
		return m_target == GL_TEXTURE_3D;
	}

	bool Texture::matches(const MemImage& image, const char* what) const
	{
		const ImageDescriptor& d = image.descriptor();
		if (d.pixelType == m_descriptor.pixelType && d.dimensions() == m_descriptor.dimensions() && d.channels == m_descriptor.channels && image.rawData())
			return true;
		Log::log(Log::Error, s_category, std::string("Cannot ") + what + " an image of " + d.toString() + " for a texture of " + m_descriptor.toString());
		return false;
	}

	bool Texture::upload(const MemImage& image)
	{
		if (!matches(image, "upload"))
			return false;
		std::vector<float> converted;
		const void* pixels = image.rawData();
		if (m_format.normalizedOnCpu)
		{
			const std::int64_t count = image.descriptor().elementCount();
			if (pixelType() == PixelType::Byte)
				converted = toNormalized(static_cast<const std::int8_t*>(pixels), count, pixelType());
			else
				converted = toNormalized(static_cast<const std::int16_t*>(pixels), count, pixelType());
			pixels = converted.data();
		}
		{
			PixelStoreGuard guard;
			if (is3D())
				glTextureSubImage3D(m_id, 0, 0, 0, 0, width(), height(), slices(), m_format.format, m_format.type, pixels);
			else
				glTextureSubImage2D(m_id, 0, 0, 0, width(), height(), m_format.format, m_format.type, pixels);
		}
		return takeErrors("Texture::upload") == GL_NO_ERROR;
	}

	bool Texture::uploadSlices(int first, int count, const float* values)
	{
		const bool channels = m_format.format == GL_RED || m_format.format == GL_RG;
		if (!channels || m_format.type != GL_FLOAT || m_format.normalizedOnCpu || first < 0 || count < 0 || first + count > slices())
		{
			Log::log(Log::Error, s_category, "Cannot write slices " + std::to_string(first) + " to " + std::to_string(first + count - 1) + " of floats into a texture of " +
			                                     m_descriptor.toString());
			return false;
		}
		{
			PixelStoreGuard guard;
			if (is3D())
				glTextureSubImage3D(m_id, 0, 0, 0, first, width(), height(), count, m_format.format, GL_FLOAT, values);
			else
				glTextureSubImage2D(m_id, 0, 0, 0, width(), height(), m_format.format, GL_FLOAT, values);
		}
		return takeErrors("Texture::uploadSlices") == GL_NO_ERROR;
	}

	bool Texture::downloadSlices(int first, int count, float* values) const
	{
		const bool channels = m_format.format == GL_RED || m_format.format == GL_RG;
		if (!channels || m_format.type != GL_FLOAT || m_format.normalizedOnCpu || first < 0 || count < 0 || first + count > slices())
		{
			Log::log(Log::Error, s_category, "Cannot read slices " + std::to_string(first) + " to " + std::to_string(first + count - 1) + " of floats from a texture of " +
			                                     m_descriptor.toString());
			return false;
		}
		const int perVoxel = m_format.format == GL_RG ? 2 : 1;
		const std::int64_t bytes = std::int64_t(width()) * height() * count * perVoxel * std::int64_t(sizeof(float));
		{
			PixelStoreGuard guard;
			glGetTextureSubImage(m_id, 0, 0, 0, first, width(), height(), count, m_format.format, GL_FLOAT, static_cast<GLsizei>(bytes), values);
		}
		return takeErrors("Texture::downloadSlices") == GL_NO_ERROR;
	}

	bool Texture::downloadRows(int first, int count, float* values) const
	{
		const bool channels = m_format.format == GL_RED || m_format.format == GL_RG;
		if (!channels || m_format.type != GL_FLOAT || m_format.normalizedOnCpu || is3D() || first < 0 || count < 0 || first + count > height())
		{
			Log::log(Log::Error, s_category, "Cannot read rows " + std::to_string(first) + " to " + std::to_string(first + count - 1) + " of floats from a texture of " +
			                                     m_descriptor.toString());
			return false;
		}
		const int perPixel = m_format.format == GL_RG ? 2 : 1;
		const std::int64_t bytes = std::int64_t(width()) * count * perPixel * std::int64_t(sizeof(float));
		{
			PixelStoreGuard guard;
			glGetTextureSubImage(m_id, 0, 0, first, 0, width(), count, 1, m_format.format, GL_FLOAT, static_cast<GLsizei>(bytes), values);
		}
		return takeErrors("Texture::downloadRows") == GL_NO_ERROR;
	}

	bool Texture::download(MemImage& image) const
	{
		if (!matches(image, "download into"))
			return false;
		const std::int64_t count = image.descriptor().elementCount();
		std::vector<float> normalized;
		void* target = image.rawData();
		std::int64_t bytes = image.byteSize();
		if (m_format.normalizedOnCpu)
		{
			normalized.resize(static_cast<size_t>(count));
			target = normalized.data();
			bytes = count * static_cast<std::int64_t>(sizeof(float));
		}
		{
			PixelStoreGuard guard;
			glGetTextureImage(m_id, 0, m_format.format, m_format.type, static_cast<GLsizei>(bytes), target);
		}
		if (takeErrors("Texture::download") != GL_NO_ERROR)
			return false;
		if (pixelType() == PixelType::Byte)
			fromNormalized(normalized, static_cast<std::int8_t*>(image.rawData()), pixelType());
		else if (pixelType() == PixelType::Short)
			fromNormalized(normalized, static_cast<std::int16_t*>(image.rawData()), pixelType());
		return true;
	}

	void Texture::setFilter(unsigned int filter)
	{
		glTextureParameteri(m_id, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(filter));
		glTextureParameteri(m_id, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(filter));
		takeErrors("Texture::setFilter");
	}

	void Texture::setWrap(unsigned int wrap)
	{
		for (GLenum axis : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R})
			glTextureParameteri(m_id, axis, static_cast<GLint>(wrap));
		takeErrors("Texture::setWrap");
	}

	void Texture::setBorderColor(float r, float g, float b, float a)
	{
		const float color[4] = {r, g, b, a};
		glTextureParameterfv(m_id, GL_TEXTURE_BORDER_COLOR, color);
	}

	void Texture::bind(int unit) const
	{
		glBindTextureUnit(static_cast<GLuint>(unit), m_id);
	}
}
