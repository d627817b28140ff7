#include "host/seg/MaskEditor.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/SharedImageSet.h"

namespace Kestrion
{
	TextureBoxMask::TextureBoxMask(const Eigen::Vector3i& size, const Eigen::Vector3d& min, const Eigen::Vector3d& max)
		: m_size(size)
		, m_min(min.cwiseMin(max))
		, m_max(min.cwiseMax(max))
	{
	}

	std::uint8_t TextureBoxMask::maskValue(const Eigen::Vector3i& position, const float*) const
	{
		for (int a = 0; a < 3; ++a)
		{
			if (m_size[a] <= 1)
				continue;
			const double t = (position[a] + 0.5) / m_size[a];
			if (t < m_min[a] || t > m_max[a])
				return 0;
		}
		return 1;
	}

	bool TextureBoxMask::isCompatible(const SharedImage* frame) const { return frame && frame->descriptor().dimensions() == m_size; }

	std::unique_ptr<Mask> TextureBoxMask::resizedMask(const Eigen::Vector3i& size) const { return std::make_unique<TextureBoxMask>(size, m_min, m_max); }

	void TextureBoxMask::configuration(Properties* p) const
	{
		if (!p)
			return;
		p->setParam("min", m_min);
		p->setParam("max", m_max);
	}

	MaskEditor::MaskEditor(SharedImageSet& frames)
		: m_frames(frames)
	{
		// Corners that move move the box of the frame that carries it.
		const auto follow = [this] {
			if (m_boxFrame >= 0)
				placeBox(m_boxFrame);
		};
		p_min.signalValueChanged.connect(this, follow);
		p_max.signalValueChanged.connect(this, follow);
	}

	MaskEditor::~MaskEditor() { disconnectAllSignals(); }

	bool MaskEditor::setMaskMode(int mode)
	{
		if (mode != 0)
		{
			Log::log(Log::Warning, "MaskEditor", "Only box masks can be edited");
			return false;
		}
		m_mode = mode;
		return true;
	}

	bool MaskEditor::setMaskType(int type, int i)
	{
		const int frame = i == -1 ? m_frames.focusIndex() : i;
		if (frame < 0 || frame >= m_frames.size())
			return false;
		if (type == Box)
		{
			placeBox(frame);
			m_boxFrame = frame;
			return true;
		}
		if (type == NoMask)
		{
			m_frames.setMask(frame, nullptr);
			if (m_boxFrame == frame)
				m_boxFrame = -1;
			return true;
		}
		return false;
	}

	void MaskEditor::placeBox(int frame)
	{
		const SharedImage* image = m_frames.get(frame);
		if (!image)
			return;
		m_frames.setMask(frame, std::make_shared<TextureBoxMask>(image->descriptor().dimensions(), p_min.value(), p_max.value()));
	}

	std::shared_ptr<const Mask> MaskEditor::mask(int i) const { return m_frames.mask(i); }
}
