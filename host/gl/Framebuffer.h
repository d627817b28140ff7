#pragma once
// A framebuffer object rendering into textures: a 2D texture or one layer (slice) of a 3D
// texture per colour attachment. All attachments must have the same width and height.
#include <vector>

namespace Kestrion::GL
{
	class Texture;

	class Framebuffer
	{
	public:
		Framebuffer();
		~Framebuffer();
		Framebuffer(const Framebuffer&) = delete;
		Framebuffer& operator=(const Framebuffer&) = delete;

		/// Attaches a 2D texture, or slice `layer` of a 3D texture, as colour attachment `index`
		/// (draw buffer `index`); false (with a log line) for a layer outside the texture, a size
		/// differing from the other attachments, or an attachment GL cannot render into.
		bool attach(const Texture& texture, int layer = 0, int index = 0);
		/// Removes every attachment.
		void detachAll();
		bool isComplete() const;

		/// Binds the framebuffer for drawing and reading and sets the viewport to its size; use
		/// StateGuard to get the previous binding back.
		void bind() const;

		unsigned int id() const { return m_id; }
		int width() const { return m_width; }
		int height() const { return m_height; }

	private:
		void updateDrawBuffers();

		unsigned int m_id = 0;
		int m_width = 0;
		int m_height = 0;
		std::vector<int> m_attached;
	};
}
