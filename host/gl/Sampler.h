#pragma once
// A GL sampler object: filtering and wrapping applied to whatever texture is bound on the same
// unit, without changing the texture's own parameters. Linear filtering, one wrap mode for all
// axes (GL_CLAMP_TO_EDGE, GL_CLAMP_TO_BORDER, ...).
namespace Kestrion::GL
{
	class Sampler
	{
	public:
		explicit Sampler(unsigned int wrap);
		~Sampler();
		Sampler(const Sampler&) = delete;
		Sampler& operator=(const Sampler&) = delete;

		void bind(int unit) const;
		static void unbind(int unit);
		unsigned int id() const { return m_id; }

	private:
		unsigned int m_id = 0;
	};

	/// Sets one GL capability (GL_BLEND, GL_DEPTH_TEST, ...) for the lifetime of the guard and puts
	/// the previous setting back afterwards.
	class CapabilityGuard
	{
	public:
		CapabilityGuard(unsigned int capability, bool enabled);
		~CapabilityGuard();
		CapabilityGuard(const CapabilityGuard&) = delete;
		CapabilityGuard& operator=(const CapabilityGuard&) = delete;

	private:
		unsigned int m_capability;
		bool m_was;
	};

}
