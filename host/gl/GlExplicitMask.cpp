#include "host/gl/GlExplicitMask.h"

#include "host/core/Log.h"
#include "host/gl/Texture.h"
#include "host/lib/ExplicitMask.h"

namespace Kestrion
{
	std::unique_ptr<GlExplicitMask> GlExplicitMask::create(const ExplicitMask& mask)
	{
		auto texture = GL::Texture::fromImage(mask.image());
		if (!texture)
		{
			Log::log(Log::Error, "GL.ExplicitMask", "Cannot make the GPU form of a mask of " + mask.image().descriptor().toString());
			return nullptr;
		}
		return std::unique_ptr<GlExplicitMask>(new GlExplicitMask(std::move(texture)));
	}

	GlExplicitMask::GlExplicitMask(std::unique_ptr<GL::Texture> texture)
		: m_texture(std::move(texture))
	{
	}

	GlExplicitMask::~GlExplicitMask() = default;

	bool GlExplicitMask::update(const ExplicitMask& mask) { return m_texture->upload(mask.image()); }
}
