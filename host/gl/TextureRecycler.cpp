#include "host/gl/TextureRecycler.h"

#include <epoxy/gl.h>

#include <algorithm>

namespace Kestrion::GL
{
	namespace
	{
		thread_local TextureRecycler* t_active = nullptr;
	}

	TextureRecycler::TextureRecycler(std::int64_t maxBytes)
		: m_maxBytes(std::max<std::int64_t>(0, maxBytes))
		, m_outer(t_active)
	{
		t_active = this;
	}

	TextureRecycler::~TextureRecycler()
	{
		// Restored before the deletions, so that nothing deleted here comes back to this recycler.
		t_active = m_outer;
		for (const Kept& kept : m_kept)
			glDeleteTextures(1, &kept.id);
	}

	TextureRecycler* TextureRecycler::active() { return t_active; }

	bool TextureRecycler::keep(unsigned int id, const Layout& layout, std::int64_t bytes)
	{
		if (id == 0 || bytes <= 0 || m_keptBytes + bytes > m_maxBytes)
			return false;
		m_kept.push_back({id, layout, bytes});
		m_keptBytes += bytes;
		return true;
	}

	unsigned int TextureRecycler::take(const Layout& layout)
	{
		// The most recently kept first: its pages are the likeliest to be in cache.
		const auto found = std::find_if(m_kept.rbegin(), m_kept.rend(), [&](const Kept& kept) { return kept.layout == layout; });
		if (found == m_kept.rend())
			return 0;
		const unsigned int id = found->id;
		m_keptBytes -= found->bytes;
		m_kept.erase(std::next(found).base());
		++m_reuses;
		return id;
	}
}
