/*
 * Lets the user place the volume by hand against the shots, by dragging in the 3D view or with the
 * reset and centring buttons. The pose lives in the shots' cone-beam geometry as its iso-matrix,
 * and a small wrapper shows the inverse of that matrix to a mesh manipulator as if it were a
 * movable object. Each pose change ends in the algorithm's geometry-changed signal, which the
 * panel also listens to so that its rotation centre point follows. Dragging that point takes the
 * other direction and writes the new centre into the algorithm.
 */
#include "gui/XRay2D3DRegistrationManualInitializationController.h"

#include "data/ConeBeamGeometry.h"
#include "data/ConeBeamMetadata.h"
#include "host/core/Log.h"
#include "host/gui/AnnotationModel.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlAnnotations.h"
#include "host/gui/Interactive.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/settingsui/QtIcons.h"
#include "registration/Gl2D3DRegistration.h"
#include "registration/XRay2D3DRegistrationAlgorithm.h"

#include <Eigen/LU>
#include <QHBoxLayout>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* logCategory = "CT.XRay2D3DRegistration.Controller";
	}

	using ManualPanel = XRay2D3DRegistrationManualInitializationController;

	ManualPanel::CBGeometryWrapper::CBGeometryWrapper(ConeBeamGeometry& geometry, const SharedImageSet& volume)
		: geometry(geometry)
		, volume(volume)
	{
	}

	ManualPanel::CBGeometryWrapper::~CBGeometryWrapper() = default;

	// Draws nothing: the wrapper exists to give the manipulator a matrix to move.
	void ManualPanel::CBGeometryWrapper::draw(GlView&) {}

	// A box holding just the origin, so it has a position but no size; the size comes from
	// extent().
	Geometry::AlignedBox ManualPanel::CBGeometryWrapper::bounds() const
	{
		Geometry::AlignedBox box;
		box.extend(Eigen::Vector3d::Zero());
		return box;
	}

	// The inverse of the iso-matrix, computed afresh on each call, so changes made past the
	// wrapper, as in onReset(), show up too.
	Eigen::Matrix4d ManualPanel::CBGeometryWrapper::matrix() const
	{
		matrixCache = geometry.isoMatrix().inverse();
		return matrixCache;
	}

	// Inverts again, so that matrix() gives back what was set here. The signal is what tells the
	// rest of the program about a drag.
	void ManualPanel::CBGeometryWrapper::setMatrix(const Eigen::Matrix4d& matrix)
	{
		geometry.setIsoMatrix(matrix.inverse());
		changed.emitSignal();
	}

	// Five times the image's extent on each axis, so 200 gives 1000; zero when the set yields no
	// image.
	Eigen::Vector3d ManualPanel::CBGeometryWrapper::extent() const
	{
		const SharedImage* image = volume.get(-1);
		return image ? Eigen::Vector3d(5.0 * image->descriptor().extent()) : Eigen::Vector3d::Zero();
	}

	// The algorithm must already have its volume, because the wrapper is built from the
	// dereferenced pointer.
	ManualPanel::XRay2D3DRegistrationManualInitializationController(ConeBeamGeometry& geometry, QWidget* parent, ImageView2D& view, ViewGroup& viewGroup,
																	XRay2D3DRegistrationInitialization& initialization, MainWindowBase& mainWindow,
																	XRay2D3DRegistrationAlgorithm& algorithm)
		: XRay2D3DRegistrationInitializationController(parent, view, viewGroup, initialization, mainWindow)
		, algorithm(algorithm)
		, geometryWrapper(geometry, *algorithm.volume())
	{
		rotateButton = new QToolButton;
		translateButton = new QToolButton;

		auto* point = new GlPoint;
		point->setVisible(false);
		point->setColor(Eigen::Vector4d(1, 0, 0, 1));
		point->setLabelText("Rotation center");
		interactiveRotationCenter = std::make_unique<Interactive<GlPoint, Manipulator>>(point, AnnotationModel::createDefaultManipulator(point).release(), true);
		interactiveRotationCenter->manipulator()->addListener(this);

		// Inside the lambda a plain "algorithm" would name the constructor's parameter, which is
		// not captured, hence the explicit this->.
		geometryWrapper.changed.connect(this, [this] { this->algorithm.signalGeometryChanged.emitSignal(); });

		// The wrapper is a member and the manipulator has its own unique_ptr, so the interactive
		// object borrows both and has to go before them.
		meshManipulator = std::make_unique<MeshManipulator>(geometryWrapper, MeshManipulator::None);
		interactiveGeometry = std::make_unique<Interactive<CBGeometryWrapper, MeshManipulator>>(&geometryWrapper, meshManipulator.get(), false);

		translateButton->setText(tr("Translate"));
		translateButton->setToolTip(tr("Translate: drag in a view to move the volume"));
		translateButton->setCheckable(true);
		rotateButton->setText(tr("Rotate"));
		rotateButton->setToolTip(tr("Rotate: drag in a view to turn the volume about the rotation centre"));
		resetButton = new QToolButton(this);
		resetButton->setText(tr("Reset"));
		resetButton->setToolTip(tr("Reset: the pose the registration started from"));
		rotateButton->setCheckable(true);
		translateButton->setIcon(QtHelpers::generateMultiSizeIcon("MeshTranslate"));
		rotateButton->setIcon(QtHelpers::generateMultiSizeIcon("MeshRotate"));
		resetButton->setIcon(QtHelpers::generateMultiSizeIcon("IconRemove"));
		// An icon alone reads as "remove" or nothing at all: each button shows its name too.
		for (QToolButton* button : {translateButton, rotateButton, resetButton})
			button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);

		// The handlers hang on clicked, which setChecked() does not emit. One mode button can
		// therefore release the other without running its handler, which would set the mode back
		// to None.
		QObject::connect(resetButton, &QToolButton::clicked, this, [this] { onReset(); });
		QObject::connect(translateButton, &QToolButton::clicked, this, [this](bool checked) { onTranslate(checked); });
		QObject::connect(rotateButton, &QToolButton::clicked, this, [this](bool checked) { onRotate(checked); });

		auto* layout = new QVBoxLayout(this);
		layout->setSpacing(0);
		layout->setContentsMargins(0, 0, 0, 0);
		auto* row = new QWidget;
		auto* rowLayout = new QHBoxLayout(row);
		for (QToolButton* button : {translateButton, rotateButton, resetButton})
		{
			button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
			rowLayout->addWidget(button);
		}
		layout->addWidget(row);

		centerButton = new QPushButton("Move to center");
		layout->addWidget(centerButton);
		QObject::connect(centerButton, &QPushButton::clicked, this, [this] { onMoveToCenter(); });
		showCenterButton = new QPushButton("Show rotation center");
		showCenterButton->setCheckable(true);
		layout->addWidget(showCenterButton);
		QObject::connect(showCenterButton, &QPushButton::clicked, this, [this](bool checked) { showRotationCenter(checked); });

		// Also reached by the panel's own changes: a drag runs through setMatrix(), the wrapper's
		// signal and the algorithm's signal to here, where the point takes the current centre.
		algorithm.signalGeometryChanged.connect(this, [this] { showRotationCenter(showCenterButton->isChecked()); });

		// The pose manipulator goes into the 3D view alone, and a group with fewer than four views
		// gets none; the rotation centre goes into the whole group.
		if (InteractiveView* view3d = view3D())
			view3d->glView()->addObject(interactiveGeometry.get());
		viewGroup.addObject(interactiveRotationCenter.get());
	}

	ManualPanel::~XRay2D3DRegistrationManualInitializationController()
	{
		// Objects leave the views before they are deleted, and the signals are cut before the
		// members their handlers use are gone.
		viewGroup.removeObject(interactiveGeometry.get());
		viewGroup.removeObject(interactiveRotationCenter.get());
		disconnectAllSignals();
		interactiveGeometry.reset();
		meshManipulator.reset();
		interactiveRotationCenter.reset();
	}

	GlPoint& ManualPanel::rotationCenterPoint() const { return *interactiveRotationCenter->annotation(); }

	Manipulator& ManualPanel::rotationCenterManipulator() const { return *interactiveRotationCenter->manipulator(); }

	// The fourth view of the group, or null when there are fewer; callers must check.
	InteractiveView* ManualPanel::view3D() const
	{
		const auto& views = viewGroup.views();
		return views.size() >= 4 ? views[3] : nullptr;
	}

	// Null, with an error logged, when there are no shots or they lack cone-beam metadata; callers
	// then leave the pose alone.
	ConeBeamGeometry* ManualPanel::shotsGeometry() const
	{
		SharedImageSet* shots = algorithm.shotsWithGeom();
		ConeBeamMetadata* metadata = shots ? shots->components().get<ConeBeamMetadata>() : nullptr;
		if (!metadata)
		{
			Log::log(Log::Error, logCategory, "The shots carry no cone-beam geometry; the volume pose stays as it is.");
			return nullptr;
		}
		return &metadata->geometry();
	}

	// Affects the pose manipulator only; the rotation centre point has its own button.
	void ManualPanel::setAnnotationsVisible(bool visible) { meshManipulator->setVisible(visible); }

	// Ignores missing events, mere hovering and other manipulators, so that only real interaction
	// with the centre point reaches the algorithm.
	void ManualPanel::onManipulatorEvent(Manipulator* manipulator, void* event)
	{
		if (!event || static_cast<ManipulatorEvent*>(event)->kind == ManipulatorEvent::Hovered || !interactiveRotationCenter ||
			manipulator != interactiveRotationCenter->manipulator())
			return;
		// A point the user removed has no position to take.
		const std::optional<Eigen::Vector3d> p = interactiveRotationCenter->annotation()->point();
		if (!p)
			return;
		algorithm.setRotationCenter(*p);
	}

	// Translate and rotate exclude each other: switching one on releases the other button, and
	// switching it off leaves no mode active.
	void ManualPanel::onTranslate(bool checked)
	{
		if (checked)
		{
			meshManipulator->setMode(MeshManipulator::Translate);
			rotateButton->setChecked(false);
		}
		else
			meshManipulator->setMode(MeshManipulator::None);
		if (InteractiveView* view3d = view3D())
			view3d->requestUpdate();
	}

	void ManualPanel::onRotate(bool checked)
	{
		if (checked)
		{
			meshManipulator->setMode(MeshManipulator::Rotate);
			translateButton->setChecked(false);
		}
		else
			meshManipulator->setMode(MeshManipulator::None);
		if (InteractiveView* view3d = view3D())
			view3d->requestUpdate();
	}

	// Prefers the algorithm's initialized geometry and falls back on the original geometry of
	// nested registration 0. Only the iso-matrix is restored, and with neither source the pose
	// stays.
	void ManualPanel::onReset()
	{
		ConeBeamGeometry* geometry = shotsGeometry();
		if (!geometry)
			return;
		Eigen::Matrix4d iso;
		if (algorithm.initializedGeometry())
			iso = algorithm.initializedGeometry()->isoMatrix();
		else if (Gl2D3DRegistration* full = algorithm.nestedRegAlg(0))
			iso = full->origGeometry.isoMatrix();
		else
		{
			Log::log(Log::Error, logCategory, "No saved geometry to reset to.");
			return;
		}
		geometry->setIsoMatrix(iso);
		algorithm.signalGeometryChanged.emitSignal();
	}

	void ManualPanel::onMoveToCenter()
	{
		ConeBeamGeometry* geometry = shotsGeometry();
		const SharedImageSet* volume = algorithm.volume();
		const SharedImage* image = volume ? volume->get(0) : nullptr;
		if (!geometry || !image)
			return;
		// The translation column of the inverse is where the image's own origin lies in world
		// coordinates. If V only shifts by (-10, 0, 5), the centre is (10, 0, -5).
		const Eigen::Matrix4d V = image->matrixFromWorld();
		const Eigen::Vector3d centre = V.inverse().topRightCorner<3, 1>();
		// K is the same inverse that the wrapper shows. Replacing just its translation moves the
		// volume and keeps its rotation.
		Eigen::Matrix4d K = geometry->isoMatrix().inverse();
		K.topRightCorner<3, 1>() = centre;
		geometry->setIsoMatrix(K.inverse());
		// The iso-matrix was set directly, not through the wrapper, so the signal has to be sent
		// here.
		algorithm.signalGeometryChanged.emitSignal();
	}

	// The position is refreshed even when hiding, so the point is never shown at an outdated
	// place.
	void ManualPanel::showRotationCenter(bool show)
	{
		if (!interactiveRotationCenter)
			return;
		GlPoint& point = *interactiveRotationCenter->annotation();
		point.setVisible(show);
		point.setPoint(algorithm.rotationCenter());
	}
}
