#pragma once
// Restores the GL state that rendering passes change: bound program, draw and read framebuffers,
// viewport, colour write mask of draw buffer 0 and the bound vertex array. Create one before a
// pass; the state comes back when it goes out of scope.
namespace Kestrion::GL
{
	class StateGuard
	{
	public:
		StateGuard();
		~StateGuard();
		StateGuard(const StateGuard&) = delete;
		StateGuard& operator=(const StateGuard&) = delete;

	private:
		int m_program = 0;
		int m_drawFramebuffer = 0;
		int m_readFramebuffer = 0;
		int m_viewport[4] = {};
		unsigned char m_colorMask[4] = {};
		int m_vertexArray = 0;
	};

	/// Makes `program` current again after a pass, or no program when it no longer exists: a program
	/// deleted while it was current lives on only until another one is used, so the name a pass saw
	/// before it ran may be gone by the time the pass restores it.
	void restoreProgram(int program);

	/// Switches blending off for passes that overwrite their target, and restores it.
	class BlendOff
	{
	public:
		BlendOff();
		~BlendOff();
		BlendOff(const BlendOff&) = delete;
		BlendOff& operator=(const BlendOff&) = delete;

	private:
		bool m_enabled = false;
	};
}
