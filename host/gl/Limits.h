#pragma once
// Integer limits of the current context (glGetIntegerv) and the few whole-pipeline operations the
// projector passes need. Limits can be overridden per name, so that code which plans its work by
// the texture-unit budget can be exercised with the budgets of other GPUs.
#include <optional>

namespace Kestrion::GL
{
	/// The value of an integer limit (e.g. GL_MAX_TEXTURE_IMAGE_UNITS), or its override.
	int getInt(unsigned int name);
	/// Replaces the value that getInt reports for `name`; nullopt restores the driver's value.
	void overrideInt(unsigned int name, std::optional<int> value);

	/// glFinish.
	void finish();
	/// Fills every texel of every level-0 slice with zero.
	void clearTexture(unsigned int texture);

	/// Additive blending (source + destination) while it lives; the previous blend state returns.
	class AdditiveBlendGuard
	{
	public:
		AdditiveBlendGuard();
		~AdditiveBlendGuard();
		AdditiveBlendGuard(const AdditiveBlendGuard&) = delete;
		AdditiveBlendGuard& operator=(const AdditiveBlendGuard&) = delete;

	private:
		bool m_enabled = false;
		int m_srcRgb = 0, m_dstRgb = 0, m_srcAlpha = 0, m_dstAlpha = 0, m_equationRgb = 0, m_equationAlpha = 0;
	};
}
