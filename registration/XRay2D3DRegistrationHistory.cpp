// The undo history of the X-ray 2D/3D registration: numbering, snapshots of the current state and
// restoring a stored state (geometry, strategy data and box masks).
#include "data/ConeBeamMetadata.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/Mask.h"
#include "host/lib/SharedImageSet.h"
#include "host/seg/MaskEditor.h"
#include "registration/XRay2D3DRegistrationAlgorithm.h"

#include <algorithm>
#include <limits>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* kHistoryLog = "CT.XRay2D3DRegistration.Algorithm";

		/// Pixel coordinates of an image point, for the plausibility test of stored boxes.
		Eigen::Vector3d pixelOf(const ImageDescriptor& d, const Eigen::Vector3d& x)
		{
			Eigen::Vector3d p;
			for (int a = 0; a < 3; ++a)
				p[a] = x[a] / d.spacing[a] - 0.5 + 0.5 * d.dimensions()[a];
			return p;
		}

		/// All three coordinates at least 0 (NaN fails).
		bool nonNegative(const Eigen::Vector3d& p) { return p.x() >= 0.0 && p.y() >= 0.0 && p.z() >= 0.0; }
	}

	int XRay2D3DRegistrationAlgorithm::maxHistoryId() const
	{
		if (m_history.empty())
			return 0;
		int best = std::numeric_limits<int>::min();
		for (const XRay2D3DRegistrationHistoryEntry& entry : m_history)
			best = std::max(best, entry.id());
		return best;
	}

	XRay2D3DRegistrationHistoryEntry XRay2D3DRegistrationAlgorithm::currentConfigurationToHistoryEntry(XRay2D3DRegistrationHistoryEntry::ComputationPhase phase, const std::string& text) const
	{
		// Ids saturate rather than wrap: a configured id of INT_MAX is followed by INT_MAX again.
		const int top = maxHistoryId();
		const int id = top == std::numeric_limits<int>::max() ? top : top + 1;
		XRay2D3DRegistrationHistoryEntry entry(id, shotsWithGeomGeom(), phase);
		entry.setComment(text);
		for (int i = 0; i < m_numShots; ++i)
			entry.shots().emplace_back("Shot" + std::to_string(i));

		Properties gathered;
		for (int slot = int(m_initializations.size()) - 1; slot >= 0; --slot)
			if (m_initializations[size_t(slot)])
				m_initializations[size_t(slot)]->configuration(&gathered);
		for (int i = 0; i < m_numShots; ++i)
			if (const Properties* block = gathered.subProperties("Shot" + std::to_string(i)))
			{
				entry.shots()[size_t(i)] = *block;
				gathered.deleteSubProperty(block);
			}
		if (const Properties* volume = gathered.subProperties("Volume"))
		{
			entry.volume() = *volume;
			gathered.deleteSubProperty(volume);
		}
		if (const Properties* init = gathered.subProperties("Initialization"))
			entry.initialization() = *init;

		for (int i = 0; i < m_numShots; ++i)
		{
			Properties& block = entry.shots()[size_t(i)];
			std::shared_ptr<const Mask> mask = m_maskEditor ? m_maskEditor->mask(i) : nullptr;
			const SharedImage* shot = m_shotsWithGeom->get(i);
			Properties scratch;
			Eigen::Vector3d min, max;
			if (mask)
				mask->configuration(&scratch);
			const bool readable = mask && shot && scratch.param("min", min) && scratch.param("max", max);
			if (mask && !readable)
				Log::log(Log::Error, kHistoryLog, "Unable to store masks in history");
			// A mask whose box cannot be read is left out rather than stored with made-up corners.
			block.setParam("useMask", readable);
			if (!readable)
				continue;
			Properties* stored = block.subProperties("Mask", true);
			stored->setParam("min", textureToImageCoord(shot->descriptor(), min));
			stored->setParam("max", textureToImageCoord(shot->descriptor(), max));
		}
		return entry;
	}

	int XRay2D3DRegistrationAlgorithm::saveCurrentConfigurationToHistory(XRay2D3DRegistrationHistoryEntry::ComputationPhase phase, const std::string& text)
	{
		m_history.push_back(currentConfigurationToHistoryEntry(phase, text));
		updateHistoryLimits();
		return m_history.back().id();
	}

	void XRay2D3DRegistrationAlgorithm::updateHistoryLimits()
	{
		// The setting names an entry by its index (from 0) or by its id (from 1, as numbered
		// here): either way at most the larger of the last index and the largest id.
		p_currentHistoryEntry.setLimits(0, std::max({0, int(m_history.size()) - 1, maxHistoryId()}));
	}

	void XRay2D3DRegistrationAlgorithm::applyStoredMask(int shot, const Properties& mask)
	{
		const SharedImage* image = m_shotsWithGeom->get(shot);
		Eigen::Vector3d min, max;
		if (!mask.param("min", min) || !mask.param("max", max))
		{
			Log::log(Log::Error, kHistoryLog, "Wrong type for mask min or mask max");
			return;
		}
		if (!image)
			return;
		const ImageDescriptor& d = image->descriptor();
		m_maskEditor->setMaskMode(0);
		if (!nonNegative(pixelOf(d, min)) && !nonNegative(pixelOf(d, max)))
			return;
		const Selection saved = m_shotsWithGeom->selection();
		{
			SignalBlocker block(m_shotsWithGeom->signalSelectionChanged);
			Selection focus;
			focus.setSingle(shot);
			m_shotsWithGeom->setSelection(focus);
			// The editor moves the box it placed last along with its corners; the new corners are
			// meant for this shot only.
			{
				SignalBlocker blockMin(m_maskEditor->p_min.signalValueChanged);
				SignalBlocker blockMax(m_maskEditor->p_max.signalValueChanged);
				m_maskEditor->p_min.setValue(imageToTextureCoord(d, min));
				m_maskEditor->p_max.setValue(imageToTextureCoord(d, max));
			}
			m_maskEditor->setMaskType(MaskEditor::Box, -1);
			m_shotsWithGeom->setSelection(saved);
		}
	}

	bool XRay2D3DRegistrationAlgorithm::loadHistory(const XRay2D3DRegistrationHistoryEntry& entry, bool clearMissingMasks)
	{
		if (int(entry.shots().size()) != m_numShots)
		{
			Log::log(Log::Error, kHistoryLog, "Malformed history entry, not all shots have an entry");
			return false;
		}
		for (int i = 0; i < m_numShots; ++i)
		{
			const Properties block = entry.shots()[size_t(i)];
			if (const Properties* mask = block.subProperties("Mask"))
				applyStoredMask(i, *mask);
			else if (clearMissingMasks)
				m_maskEditor->setMaskType(MaskEditor::NoMask, i);
		}
		shotsWithGeomGeom() = entry.geometry();
		Properties layout;
		entry.configuration(&layout);
		for (auto& strategy : m_initializations)
			if (strategy)
				strategy->configure(&layout);
		updateMasks();
		signalGeometryChanged.emitSignal();
		return true;
	}

	bool XRay2D3DRegistrationAlgorithm::loadHistory(int id)
	{
		for (const XRay2D3DRegistrationHistoryEntry& entry : m_history)
			if (entry.id() == id)
				return loadHistory(entry, true);
		return false;
	}
}
