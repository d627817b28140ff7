#pragma once
// One row of the "Key Points" initialisation panel: one named key point of the registration's
// key-point strategy. The row shows the name, a toggle button per shot and one for the volume, a
// reset and a remove button, and owns every view object of its key point:
//   - in the 2D view of the shots: an editable point per shot, the epipolar lines of the point's
//     positions in the other shots, and per shot a red error line from the forward-projected
//     volume position to the shot position (only once the registration is initialised);
//   - in the view group: the editable volume point and, once initialised, the ray through each
//     shot position (3D view only; a group without a 3D view gets no rays).
// Every point the user places or moves goes at once into the strategy; a removed point leaves it.
// The row never keeps key-point state of its own beyond what the views show.
//
// Per shot the row is in one of three states: none (no point, button unchecked), pending (a point
// in placement mode waiting for the user's click, button checked) or placed (a point with a
// position stored in the strategy).
#include "frame/sdk/SignalImpl.h"
#include "host/core/SignalConnection.h"
#include "host/gui/Interactive.h"
#include "host/gui/Manipulators.h"

#include <Eigen/Core>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

class QPushButton;

namespace Kestrion
{
	class GlLine;
	class GlPoint;
	class ImageView2D;
	class InteractiveView;
	class MainWindowBase;
	class SharedImageSet;
	class ViewGroup;
}

namespace Kestrion::CT
{
	class XRay2D3DRegistrationAlgorithm;
	class XRay2D3DRegistrationInitializationKeyPoints;
	class XRay2D3DRegistrationInitializationKeyPointsController;
}

namespace Kestrion::CT::internal
{
	class KeyPointWidgetInternal : public QWidget, public ManipulatorListener, public SignalReceiver
	{
		Q_OBJECT
	public:
		using PointObject = Interactive<GlPoint, Manipulator>;
		using LineObject = Interactive<GlLine, Manipulator>;

		/// `numShots` fixes the per-shot lists. Without a key-point strategy behind the panel the
		/// row stays an empty, inert widget (logged).
		KeyPointWidgetInternal(QWidget* parent, int numShots, const std::string& name, XRay2D3DRegistrationInitializationKeyPointsController* panel, MainWindowBase* mainWindow,
							   ImageView2D* view, ViewGroup* viewGroup);
		/// Takes every object out of the views it was added to; the strategy is left as it is.
		~KeyPointWidgetInternal() override;

		void onManipulatorEvent(Manipulator* manipulator, void* event) override;

		/// None -> pending: a new point waiting for placement (nothing when shot i has a point).
		void addShotAnnot(int i);
		/// Shot i's point placed at p; its epipolar lines are recomputed in the strategy.
		void updateShotAnnot(int i, const Eigen::Vector3d& p);
		/// Shot i's point, ray and error line leave the views; the stored key point stays.
		void unsetShotAnnot(int i);
		/// Shot i's point leaves the views and the stored key point, with its epipolar lines.
		void removeShotPoint(int i);
		void addVolumeAnnot();
		void updateVolumeAnnot(const Eigen::Vector3d& p);
		/// The volume point and every error line leave the views; the stored key point stays.
		void unsetVolumeAnnot();
		/// The epipolar lines drawn in shot a, from the strategy's table.
		void updateEpipolarLineAnnot(int a);
		void unsetEpipolarLineAnnot(int a);
		/// The ray through shot i's placed point (only while initialised, or once it exists).
		void updateTargetPointRays(int i);
		/// The line from the volume point's projection into shot i to shot i's placed point.
		void updateShotErrorLineAnnot(int i);
		/// Takes the key point out of the strategy and every object out of the views.
		void clearKeyPoint();
		/// Draws the rays that only an initialised registration shows.
		void afterInitialization();
		/// Shows exactly the objects that the focused shot, the panel's annotation switch and the
		/// registration's state call for.
		void applyVisibility();

		/// Emitted with the shot index after the row handled an event of that shot's point.
		SignalImpl<false, int> shotKeyPointSet;

		const std::string& name() const { return m_name; }
		int numShots() const { return m_numShots; }
		bool shotPending(int i) const { return valid(i) && m_shotPending[size_t(i)]; }
		QPushButton* shotButton(int i) const { return valid(i) ? m_shotButtons[size_t(i)] : nullptr; }
		QPushButton* volumeButton() const { return m_volumeButton; }
		QPushButton* resetButton() const { return m_resetButton; }
		QPushButton* removeButton() const { return m_removeButton; }
		PointObject* shotPoint(int i) const { return valid(i) ? m_shotPoints[size_t(i)].get() : nullptr; }
		PointObject* volumePoint() const { return m_volumePoint.get(); }
		LineObject* targetRay(int i) const { return valid(i) ? m_targetRays[size_t(i)].get() : nullptr; }
		LineObject* errorLine(int i) const { return valid(i) ? m_errorLines[size_t(i)].get() : nullptr; }
		/// The line drawn in shot a for the point placed in shot i.
		LineObject* epipolarLine(int a, int i) const { return valid(a) && valid(i) ? m_epipolarLines[size_t(a)][size_t(i)].get() : nullptr; }
		/// True while one of the row's own handlers runs: the row must not be deleted then.
		bool busy() const { return m_busy > 0; }

	private:
		bool valid(int i) const { return i >= 0 && i < int(m_shotPending.size()); }
		bool annotationsVisible() const;
		bool initialized() const;
		int focusedShot() const;
		SharedImageSet* shots() const;
		/// The group's 3D view (its fourth view); null for a group without one.
		InteractiveView* view3D() const;
		void requestUpdate2D() const;
		void requestUpdateGroup() const;
		std::unique_ptr<PointObject> makePoint() const;
		/// The focus handler: points, error lines and epipolar lines of the focused shot only.
		void onFocusChanged();
		void onShotButton(int i, bool checked);
		void onVolumeButton(bool checked);
		void onReset();
		void onRemove();
		void onGeometryChanged();
		/// Takes the object out of every view of the group and the 2D view and deletes it once the
		/// event that is being handled has ended (its manipulator may be reporting right now).
		void retire(std::unique_ptr<PointObject>& object);

		int m_numShots = 0;
		std::string m_name;
		std::vector<QPushButton*> m_shotButtons;
		QPushButton* m_volumeButton = nullptr;
		QPushButton* m_resetButton = nullptr;
		QPushButton* m_removeButton = nullptr;
		std::vector<std::unique_ptr<PointObject>> m_shotPoints;
		std::unique_ptr<PointObject> m_volumePoint;
		std::vector<std::unique_ptr<LineObject>> m_targetRays;
		std::vector<std::unique_ptr<LineObject>> m_errorLines;
		std::vector<std::vector<std::unique_ptr<LineObject>>> m_epipolarLines;
		std::vector<bool> m_shotPending;
		std::vector<std::unique_ptr<PointObject>> m_retired;
		MainWindowBase* m_mainWindow = nullptr;
		ImageView2D* m_view = nullptr;
		ViewGroup* m_viewGroup = nullptr;
		XRay2D3DRegistrationInitializationKeyPointsController* m_panel = nullptr;
		XRay2D3DRegistrationInitializationKeyPoints* m_keyPoints = nullptr;
		int m_busy = 0;
	};
}
