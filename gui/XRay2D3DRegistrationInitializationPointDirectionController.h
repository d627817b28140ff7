#pragma once
// The "Point + Direction" initialisation panel of the X-ray 2D/3D registration. The user marks one
// target point and one direction, each as a two-point arrow (first point: the target, second: the
// direction), in every shot and in the volume; optionally a second volume arrow gives the volume
// direction that matches the viewing direction of shot 0. Every mark goes straight into the point
// and direction strategy's parameters ("Shot<i>/targetPoints", "Volume/targetPoints",
// "Volume/secondDirectionPoints"), so it travels with the registration's configuration; the
// panel rebuilds its arrows from them at construction and on every scene change.
//
// Drawn as aids: the epipolar lines of the other shots' target points in the shown shot, and in
// the 3D view the rays through each shot's two points (once the registration is initialised) and
// an arrow from shot 0's detector centre towards its source. Without a second direction, the
// slider turns the volume by hand about its target direction (through the shots' iso-matrix).
//
// Shot arrows go into the 2D view, volume arrows into every view of the group, 3D-only objects
// into the group's fourth view; a group without one gets no rays and no shot-0 arrow. Shots
// without cone-beam metadata leave the slider without effect (logged).
#include "gui/XRay2D3DRegistrationInitializationController.h"
#include "host/core/SignalConnection.h"
#include "host/gui/Manipulators.h"

#include <Eigen/Core>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QPushButton;
class QSlider;

namespace Kestrion
{
	class GlArrow;
	class GlLine;
	class InteractiveView;
	class SharedImage;
	class SharedImageSet;
	template <class T, class M>
	class Interactive;
}

namespace Kestrion::CT
{
	class ConeBeamGeometry;
	class XRay2D3DRegistrationAlgorithm;
	class XRay2D3DRegistrationInitializationPointDirection;

	class XRay2D3DRegistrationInitializationPointDirectionController : public XRay2D3DRegistrationInitializationController,
																	   public ManipulatorListener,
																	   public SignalReceiver
	{
	public:
		using PointList = std::vector<Eigen::Vector3d>;
		using InteractiveArrow = Interactive<GlArrow, Manipulator>;
		using InteractiveLine = Interactive<GlLine, Manipulator>;

		/// `strategy` is the registration's point and direction strategy; without one the panel
		/// stays empty and inert (logged). Nothing handed in is owned.
		XRay2D3DRegistrationInitializationPointDirectionController(QWidget* parent, ImageView2D& view, ViewGroup& viewGroup,
																   XRay2D3DRegistrationInitializationPointDirection* strategy, MainWindowBase& mainWindow);
		~XRay2D3DRegistrationInitializationPointDirectionController() override;

		std::string name() override { return "Point + Direction"; }
		int initializationMode() override { return 1; }
		void afterInitialization() override;
		void onSceneChanged() override;
		void setAnnotationsVisible(bool visible) override;
		void onManipulatorEvent(Manipulator* manipulator, void* event) override;

		// --- annotation operations
		/// The arrow of shot i (made, in placement mode, when there is none).
		InteractiveArrow* addShotAnnot(int i);
		/// Gives shot i's arrow (made when missing) the points; an empty list changes nothing.
		void updateShotAnnot(int i, const PointList& points);
		/// Removes shot i's arrow and empties its parameter and epipolar lines.
		void unsetShotAnnot(int i);
		InteractiveArrow* addVolumeAnnot();
		void updateVolumeAnnot(const PointList& points);
		void unsetVolumeAnnot();
		InteractiveArrow* addVolumeSecondDirectionAnnot();
		void updateVolumeSecondDirectionAnnot(const PointList& points);
		void unsetVolumeSecondDirectionAnnot();
		/// Ray line k (2i: through shot i's target point, 2i+1: through its direction point).
		void updateTargetPointRaysAnnot(int k);
		/// The epipolar lines drawn in shot a for the other shots' target points.
		void updateEpipolarLinesAnnot(int a);
		/// The arrow from shot 0's detector centre towards its source.
		void updateShot0Annot();

		// --- what the panel shows
		/// The arrows entered under an image, of one kind ("shotTargetPoints", "volTargetPoints",
		/// "volSecondDirectionPoints"), in the order entered.
		std::vector<InteractiveArrow*> arrows(const SharedImage* image, const std::string& kind) const;
		/// The arrows of shot i.
		std::vector<InteractiveArrow*> shotArrows(int i) const;
		/// The arrows of one volume kind.
		std::vector<InteractiveArrow*> volumeArrows(const std::string& kind) const;
		/// Entry k of the ray lines (null while empty); 2·S entries.
		InteractiveLine* rayLine(int k) const;
		int rayLineCount() const { return int(rayLines.size()); }
		/// The epipolar line drawn in shot a for shot i's target point (null for none).
		GlLine* epipolarLine(int a, int i) const;
		InteractiveArrow* shot0DirectionArrow() const { return shot0Arrow.get(); }
		bool isShotAnnotated(int i) const { return i >= 0 && i < int(shotAnnotated.size()) && shotAnnotated[size_t(i)]; }
		bool annotationsShown() const { return annotationsVisible; }

		QPushButton* addShotsPushButton() const { return addShotsButton; }
		QPushButton* unsetShotsPushButton() const { return unsetShotsButton; }
		QPushButton* addVolumePushButton() const { return addVolumeButton; }
		QPushButton* unsetVolumePushButton() const { return unsetVolumeButton; }
		QPushButton* addSecondDirectionPushButton() const { return addSecondDirectionButton; }
		QPushButton* unsetSecondDirectionPushButton() const { return unsetSecondDirectionButton; }
		QPushButton* toggleAnnotationsPushButton() const { return toggleAnnotationsButton; }
		QSlider* rotationAngleSlider() const { return rotationSlider; }

	private:
		using Entry = std::pair<std::string, std::unique_ptr<InteractiveArrow>>;

		/// Shots the panel's lists cover and the shot set still holds.
		int shotCount() const;
		int focusedShot() const;
		void setFocusedShot(int i);
		SharedImageSet* shots() const;
		const SharedImage* shotImage(int i) const;
		/// Image 0 of the registration volume, under which the volume arrows are entered.
		const SharedImage* volumeImage() const;
		/// The group's 3D view (its fourth view); null for a group without one.
		InteractiveView* view3D() const;
		void requestUpdateGroup();

		/// A new arrow in the annotation style, with the annotation model's default manipulator.
		std::unique_ptr<InteractiveArrow> makeArrow(const Eigen::Vector4d& color);
		/// The last entry of `kind` under `image`, null for none.
		InteractiveArrow* lastArrow(const SharedImage* image, const std::string& kind) const;
		/// Removes every entry of `kind` under `image` from the views it is in and deletes it; the
		/// number removed.
		int eraseArrows(const SharedImage* image, const std::string& kind, bool fromGroup);
		InteractiveArrow* addVolumeArrow(const std::string& kind, const Eigen::Vector4d& color);
		void updateVolumeArrow(const std::string& kind, const PointList& points);
		/// Points set by the panel itself: placement off, listening again.
		void assignPoints(InteractiveArrow& arrow, const PointList& points);
		void showToggleText(bool annotationsWillBeShown);

		void onToggleAnnotations();
		void onAddShots();
		void onUnsetShots();
		/// "Add volume annotation" or, with `secondDirection`, its optional second direction.
		void onAddVolumeArrow(bool secondDirection);
		void onFocusChanged(int shotCount);
		void onRotate(int degrees);

		std::multimap<const SharedImage*, Entry> annotations;
		std::vector<std::unique_ptr<InteractiveLine>> rayLines;
		std::vector<std::vector<std::vector<std::unique_ptr<GlLine>>>> epipolarLines;
		std::unique_ptr<InteractiveArrow> shot0Arrow;
		QPushButton* addShotsButton = nullptr;
		QPushButton* addVolumeButton = nullptr;
		QPushButton* addSecondDirectionButton = nullptr;
		QPushButton* unsetShotsButton = nullptr;
		QPushButton* unsetVolumeButton = nullptr;
		QPushButton* unsetSecondDirectionButton = nullptr;
		QSlider* rotationSlider = nullptr;
		QPushButton* toggleAnnotationsButton = nullptr;
		std::vector<bool> shotAnnotated;
		bool annotationsVisible = true;
		XRay2D3DRegistrationAlgorithm* algorithm = nullptr;
		XRay2D3DRegistrationInitializationPointDirection* pointDirection = nullptr;
	};
}
