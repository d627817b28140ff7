#pragma once
// Texture storage handed from textures let go of to new textures of the same layout, while a
// recycler is active on the thread (the innermost one counts).
//
// Why: a software driver fills the storage of every new texture with zeros on the calling thread
// while its worker threads wait, and the pages are new to the process each time. A pass that gives
// each frame of a scan a GPU copy, reads it once and lets it go pays that for every frame, on top
// of the upload it needs anyway.
//
// A texture destroyed while a recycler is active gives its storage to the recycler as long as the
// recycler holds less than its byte budget; otherwise the storage is deleted as before. Only
// Texture::createOverwritten() takes storage back, since recycled storage still holds its former
// texels: it is for textures whose every texel is written before anything reads them. At its end
// the recycler deletes what it still holds, so it must end on the thread, and with the context,
// it began with.
#include <cstdint>
#include <vector>

namespace Kestrion::GL
{
	class TextureRecycler
	{
	public:
		/// What identifies interchangeable storage: target, sized format and sizes.
		struct Layout
		{
			unsigned int target = 0;
			unsigned int internalFormat = 0;
			int width = 0;
			int height = 0;
			int depth = 0;
			bool operator==(const Layout&) const = default;
		};

		/// Becomes the thread's active recycler, keeping at most `maxBytes` of storage at a time.
		explicit TextureRecycler(std::int64_t maxBytes);
		~TextureRecycler();
		TextureRecycler(const TextureRecycler&) = delete;
		TextureRecycler& operator=(const TextureRecycler&) = delete;

		/// The thread's innermost recycler; null when none is active.
		static TextureRecycler* active();

		/// Takes over the texture `id` of `layout` and `bytes` of storage; false (the caller keeps
		/// it) when that would exceed the budget.
		bool keep(unsigned int id, const Layout& layout, std::int64_t bytes);
		/// A kept texture of `layout`, now the caller's; 0 when none is kept.
		unsigned int take(const Layout& layout);

		/// Storage kept now (bytes) and the number of textures handed out again so far.
		std::int64_t keptBytes() const { return m_keptBytes; }
		int reuses() const { return m_reuses; }

	private:
		struct Kept
		{
			unsigned int id;
			Layout layout;
			std::int64_t bytes;
		};

		std::int64_t m_maxBytes;
		std::int64_t m_keptBytes = 0;
		int m_reuses = 0;
		std::vector<Kept> m_kept;
		TextureRecycler* m_outer;
	};
}
