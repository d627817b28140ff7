/*
 * Lets the user mark a target point and direction as arrows, one per shot and one in the volume,
 * with an optional second volume direction. Arrows are kept by image and kind; onManipulatorEvent
 * copies their points into the strategy, and onSceneChanged redraws arrows, rays and epipolar
 * lines from it. Shot arrows and epipolar lines belong to the 2D view, volume arrows to the view
 * group, rays and the shot 0 arrow to the 3D view, and each must be removed from where it was
 * added before it is destroyed. The slider bypasses the strategy and changes the shots' iso-matrix
 * directly.
 */
#include "gui/XRay2D3DRegistrationInitializationPointDirectionController.h"

#include "data/ConeBeamGeometry.h"
#include "data/ConeBeamMetadata.h"
#include "geometry/PointProjection.h"
#include "host/core/Log.h"
#include "host/gui/AnnotationModel.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlAnnotations.h"
#include "host/gui/Interactive.h"
#include "host/gui/InteractiveView.h"
#include "host/lib/ImageMathTypes.h"
#include "host/lib/LineSegment.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "registration/XRay2D3DRegistrationAlgorithm.h"
#include "registration/XRay2D3DRegistrationInitializationPointDirection.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* logCategory = "CT.XRay2D3DRegistration.InitializationPointDirection.Controller";
		// The kind also tells which view holds an arrow: the destructor removes shotKind from the
		// 2D view and the other two from the view group.
		constexpr const char* shotKind = "shotTargetPoints";
		constexpr const char* volumeKind = "volTargetPoints";
		constexpr const char* secondDirectionKind = "volSecondDirectionPoints";

		const Eigen::Vector4d green(0, 1, 0, 1);
		const Eigen::Vector4d red(1, 0, 0, 1);
		const Eigen::Vector4d yellow(1, 1, 0, 1);
		const Eigen::Vector4d cyan(0, 1, 1, 1);

		void logError(const char* message) { Log::log(Log::Error, logCategory, message); }

		/// Stands in for a missing strategy: the panel base needs one to refer to.
		class NoInitialization : public XRay2D3DRegistrationInitialization
		{
		public:
			std::optional<Result> initialize(ConeBeamGeometry&, SharedImageSet&, const SharedImageSet&, MaskEditor*) override { return std::nullopt; }
			bool canInitialize() const override { return false; }
		};

		XRay2D3DRegistrationInitialization& strategyOrNone(XRay2D3DRegistrationInitializationPointDirection* strategy)
		{
			// Static because the base class keeps a reference to it, which has to stay valid for
			// as long as any panel built without a strategy.
			static NoInitialization none;
			if (strategy)
				return *strategy;
			return none;
		}

		/// The look every line and arrow of the panel starts with; drawn labels would only clutter
		/// the views.
		void styleNew(GlLine& line, const Eigen::Vector4d& color)
		{
			line.setLabelDepthTest(false);
			line.setLabelVisible(false);
			line.setColor(color);
		}

		void setPlacementMode(Manipulator* manipulator, bool on)
		{
			// A null manipulator or one of another type is silently left alone, so callers need no
			// check of their own.
			if (auto* points = dynamic_cast<PointBasedAnnotationManipulator*>(manipulator))
				points->setPlacementMode(on, false);
		}

		QPushButton* addButtonRow(QVBoxLayout& layout, const char* addText, const char* unsetText, QPushButton*& unset)
		{
			// The widgets are created without parents; adding them to the layouts hands them to
			// the panel. The add button is returned, the unset button comes back through the
			// reference.
			auto* row = new QWidget;
			auto* rowLayout = new QHBoxLayout(row);
			auto* add = new QPushButton(addText);
			unset = new QPushButton(unsetText);
			rowLayout->addWidget(add);
			rowLayout->addWidget(unset);
			layout.addWidget(row);
			return add;
		}

		using PointDirectionPanel = XRay2D3DRegistrationInitializationPointDirectionController;
	}

	PointDirectionPanel::XRay2D3DRegistrationInitializationPointDirectionController(QWidget* parent, ImageView2D& view, ViewGroup& viewGroup,
																					 XRay2D3DRegistrationInitializationPointDirection* strategy,
																					 MainWindowBase& mainWindow)
		: XRay2D3DRegistrationInitializationController(parent, view, viewGroup, strategyOrNone(strategy), mainWindow)
	{
		auto* layout = new QVBoxLayout(this);
		if (!strategy)
		{
			logError("Point + direction controller used with different initialization");
			return;
		}
		// Set only after the check above, since the methods below test this pointer before they
		// touch the strategy.
		pointDirection = strategy;
		algorithm = &strategy->registration();
		const int S = algorithm->numShots();
		// Two ray slots per shot, so 3 shots give 6. They start empty and are filled by
		// updateTargetPointRaysAnnot when there is a ray to draw.
		rayLines.resize(size_t(2 * S));
		shotAnnotated.assign(size_t(S), false);
		// Indexed as [shot the line is drawn in][shot whose target it comes from][0]. The last
		// level has a single slot.
		epipolarLines.resize(size_t(S));
		for (auto& row : epipolarLines)
		{
			row.resize(size_t(S));
			for (auto& entry : row)
				entry.resize(1);
		}

		addShotsButton = addButtonRow(*layout, "Add shot annotations", "Unset all", unsetShotsButton);
		addVolumeButton = addButtonRow(*layout, "Add volume annotation", "Unset", unsetVolumeButton);
		addSecondDirectionButton = addButtonRow(*layout, "Add optional volume direction of first shot", "Unset", unsetSecondDirectionButton);
		layout->addWidget(new QLabel("Rotate around volume annotation manually:"));
		rotationSlider = new QSlider(Qt::Horizontal);
		rotationSlider->setEnabled(false);
		rotationSlider->setMinimum(0);
		rotationSlider->setMaximum(360);
		layout->addWidget(rotationSlider);
		toggleAnnotationsButton = new QPushButton("Hide annotations");
		layout->addWidget(toggleAnnotationsButton);
		QObject::connect(toggleAnnotationsButton, &QPushButton::clicked, this, [this] { onToggleAnnotations(); });

		if (S > 0)
		{
			for (int i = 0; i < S; ++i)
			{
				// The arrow is added waiting for clicks; stored points then fill it and end that
				// mode. For a shot without stored points updateShotAnnot does nothing, so its
				// arrow keeps waiting.
				const PointList stored = pointDirection->p_shotTargetPoints(i)->value();
				addShotAnnot(i);
				updateShotAnnot(i, stored);
			}
			const int focus = focusedShot();
			for (int i = 0; i < S; ++i)
				for (InteractiveArrow* arrow : shotArrows(i))
					arrow->setVisible(i == focus);
		}
		const PointList target = pointDirection->p_volumeTargetPoints.value();
		addVolumeAnnot();
		updateVolumeAnnot(target);
		const PointList second = pointDirection->p_volumeSecondDirectionPoints.value();
		// Added only when points are stored, because the mere presence of a second-direction arrow
		// switches the rotation slider off.
		if (!second.empty())
		{
			addVolumeSecondDirectionAnnot();
			updateVolumeSecondDirectionAnnot(second);
		}

		// Rebuilt from the stored marks, but shown only once the registration panel selects this
		// mode.
		for (auto& entry : annotations)
			entry.second.second->setVisible(false);
		for (auto& ray : rayLines)
			if (ray)
				ray->setVisible(false);
		if (shot0Arrow)
			shot0Arrow->setVisible(false);

		QObject::connect(addShotsButton, &QPushButton::clicked, this, [this] { onAddShots(); });
		QObject::connect(unsetShotsButton, &QPushButton::clicked, this, [this] { onUnsetShots(); });
		QObject::connect(addVolumeButton, &QPushButton::clicked, this, [this] { onAddVolumeArrow(false); });
		QObject::connect(unsetVolumeButton, &QPushButton::clicked, this, [this] { unsetVolumeAnnot(); });
		QObject::connect(addSecondDirectionButton, &QPushButton::clicked, this, [this] { onAddVolumeArrow(true); });
		QObject::connect(unsetSecondDirectionButton, &QPushButton::clicked, this, [this] { unsetVolumeSecondDirectionAnnot(); });
		// Selecting another shot changes which arrow and epipolar lines belong in the 2D view. The
		// destructor disconnects this before it takes the drawing objects apart.
		if (SharedImageSet* set = shots())
			set->signalSelectionChanged.connect(this, [this, S] { onFocusChanged(S); });
		QObject::connect(rotationSlider, &QSlider::valueChanged, this, [this](int value) { onRotate(value); });
	}

	PointDirectionPanel::~XRay2D3DRegistrationInitializationPointDirectionController()
	{
		disconnectAllSignals();
		// The views were given raw pointers while the panel owns the objects, so every object
		// leaves its view before its owner is cleared.
		GlView& shotView = *view.glView();
		for (auto& entry : annotations)
		{
			if (entry.second.first == shotKind)
				shotView.removeObject(entry.second.second.get());
			else
				viewGroup.removeObject(entry.second.second.get());
		}
		annotations.clear();
		for (auto& row : epipolarLines)
			for (auto& list : row)
				for (auto& line : list)
					if (line)
						shotView.removeObject(line.get());
		epipolarLines.clear();
		if (InteractiveView* view3d = view3D())
		{
			GlView& volumeView = *view3d->glView();
			for (auto& ray : rayLines)
				if (ray)
					volumeView.removeObject(ray.get());
			if (shot0Arrow)
				volumeView.removeObject(shot0Arrow.get());
		}
		rayLines.clear();
		shot0Arrow.reset();
	}

	// --- helpers

	SharedImageSet* PointDirectionPanel::shots() const { return algorithm ? algorithm->shotsWithGeom() : nullptr; }

	int PointDirectionPanel::shotCount() const
	{
		// The per-shot tables keep their size from construction while the set may change, so the
		// smaller count is used: 5 entries and 3 shots now give 3. Indices below it are valid in
		// both.
		const SharedImageSet* set = shots();
		return set ? std::min(int(shotAnnotated.size()), set->size()) : 0;
	}

	int PointDirectionPanel::focusedShot() const
	{
		// Without shots this is -1, which matches no shot index, so comparisons with the focus
		// simply fail.
		const SharedImageSet* set = shots();
		return set ? set->focusIndex() : -1;
	}

	void PointDirectionPanel::setFocusedShot(int i)
	{
		if (SharedImageSet* set = shots())
			set->setSelection(Selection(std::vector<int>{i}));
	}

	const SharedImage* PointDirectionPanel::shotImage(int i) const
	{
		const SharedImageSet* set = shots();
		return set ? set->get(i) : nullptr;
	}

	const SharedImage* PointDirectionPanel::volumeImage() const
	{
		// The first image of the volume set is the key under which both kinds of volume arrow are
		// stored.
		const SharedImageSet* volume = algorithm ? algorithm->volume() : nullptr;
		return volume ? volume->get(0) : nullptr;
	}

	InteractiveView* PointDirectionPanel::view3D() const
	{
		// The 3D view is the fourth of the group. With fewer views this is null, and callers then
		// skip the 3D drawing.
		const auto& views = viewGroup.views();
		return views.size() >= 4 ? views[3] : nullptr;
	}

	void PointDirectionPanel::requestUpdateGroup()
	{
		for (InteractiveView* v : viewGroup.views())
			v->requestUpdate();
	}

	std::vector<PointDirectionPanel::InteractiveArrow*> PointDirectionPanel::arrows(const SharedImage* image, const std::string& kind) const
	{
		std::vector<InteractiveArrow*> found;
		const auto range = annotations.equal_range(image);
		// The volume's target arrow and second-direction arrow share one image as key, so the kind
		// has to be compared as well.
		for (auto it = range.first; it != range.second; ++it)
			if (it->second.first == kind)
				found.push_back(it->second.second.get());
		return found;
	}

	std::vector<PointDirectionPanel::InteractiveArrow*> PointDirectionPanel::shotArrows(int i) const
	{
		const SharedImage* image = shotImage(i);
		return image ? arrows(image, shotKind) : std::vector<InteractiveArrow*>{};
	}

	std::vector<PointDirectionPanel::InteractiveArrow*> PointDirectionPanel::volumeArrows(const std::string& kind) const
	{
		const SharedImage* image = volumeImage();
		return image ? arrows(image, kind) : std::vector<InteractiveArrow*>{};
	}

	PointDirectionPanel::InteractiveLine* PointDirectionPanel::rayLine(int k) const { return k >= 0 && k < int(rayLines.size()) ? rayLines[size_t(k)].get() : nullptr; }

	GlLine* PointDirectionPanel::epipolarLine(int a, int i) const
	{
		// Null means either an index out of range or a line not drawn at present; callers treat
		// the two alike.
		if (a < 0 || a >= int(epipolarLines.size()) || i < 0 || i >= int(epipolarLines[size_t(a)].size()))
			return nullptr;
		return epipolarLines[size_t(a)][size_t(i)][0].get();
	}

	PointDirectionPanel::InteractiveArrow* PointDirectionPanel::lastArrow(const SharedImage* image, const std::string& kind) const
	{
		const std::vector<InteractiveArrow*> found = arrows(image, kind);
		return found.empty() ? nullptr : found.back();
	}

	std::unique_ptr<PointDirectionPanel::InteractiveArrow> PointDirectionPanel::makeArrow(const Eigen::Vector4d& color)
	{
		auto* arrow = new GlArrow;
		styleNew(*arrow, color);
		arrow->setLineWidth(2.0);
		Manipulator* manipulator = AnnotationModel::createDefaultManipulator(arrow).release();
		return std::make_unique<InteractiveArrow>(arrow, manipulator, true);
	}

	int PointDirectionPanel::eraseArrows(const SharedImage* image, const std::string& kind, bool fromGroup)
	{
		int erased = 0;
		// fromGroup must match where the arrow was added: true for volume arrows, false for shot
		// arrows. Each is taken out of its view first, because erasing the entry destroys it. The
		// count lets unsetShotAnnot tell whether there was anything to remove.
		const auto range = annotations.equal_range(image);
		for (auto it = range.first; it != range.second;)
		{
			if (it->second.first != kind)
			{
				++it;
				continue;
			}
			if (fromGroup)
				viewGroup.removeObject(it->second.second.get());
			else
				view.glView()->removeObject(it->second.second.get());
			it = annotations.erase(it);
			++erased;
		}
		return erased;
	}

	void PointDirectionPanel::assignPoints(InteractiveArrow& arrow, const PointList& points)
	{
		arrow.annotation()->setPoints(points);
		// The arrow now has its points, so further clicks must not be taken as placing new ones.
		setPlacementMode(arrow.manipulator(), false);
		if (arrow.manipulator())
			arrow.manipulator()->addListener(this);
	}

	// The button offers the opposite of the current state: while annotations are shown it reads
	// "Hide annotations".
	void PointDirectionPanel::showToggleText(bool annotationsWillBeShown) { toggleAnnotationsButton->setText(annotationsWillBeShown ? "Hide annotations" : "Show annotations"); }

	// --- panel operations

	void PointDirectionPanel::afterInitialization() { annotationsVisible = true; }

	void PointDirectionPanel::setAnnotationsVisible(bool visible)
	{
		// Stored even without a strategy, so annotations added or updated later start with the
		// right visibility.
		annotationsVisible = visible;
		if (!pointDirection)
			return;
		if (const SharedImage* image = volumeImage())
		{
			const auto range = annotations.equal_range(image);
			for (auto it = range.first; it != range.second; ++it)
				it->second.second->setVisible(visible);
		}
		// The 2D view shows one shot at a time, so of the shot arrows only the focused shot's
		// becomes visible, whatever the flag says for the rest.
		const int n = shotCount();
		const int focus = focusedShot();
		for (int i = 0; i < n; ++i)
			for (InteractiveArrow* arrow : shotArrows(i))
				arrow->setVisible(visible && i == focus);
		// The rays need more than the flag: they stay hidden until the registration has been
		// initialised.
		const bool initialized = algorithm->p_initialized.value();
		for (auto& ray : rayLines)
			if (ray)
				ray->setVisible(visible && initialized);
		for (int a = 0; a < n; ++a)
			for (int i = 0; i < n; ++i)
				if (GlLine* line = epipolarLine(a, i))
					line->setVisible(visible && a == focus);
		if (shot0Arrow)
			shot0Arrow->setVisible(visible);
		view.requestUpdate();
		requestUpdateGroup();
	}

	void PointDirectionPanel::onSceneChanged()
	{
		if (!pointDirection)
			return;
		// The strategy recomputes its rays before they are copied into the line objects further
		// down; the other way round the lines would lag one change behind.
		pointDirection->updateTargetPointRays();
		updateVolumeAnnot(PointList(pointDirection->p_volumeTargetPoints.value()));
		updateVolumeSecondDirectionAnnot(PointList(pointDirection->p_volumeSecondDirectionPoints.value()));
		const int n = shotCount();
		for (int i = 0; i < n; ++i)
			updateShotAnnot(i, PointList(pointDirection->p_shotTargetPoints(i)->value()));
		if (!pointDirection->targetPointRays.empty() && !rayLines.empty())
			for (int k = 0; k < int(rayLines.size()); ++k)
				updateTargetPointRaysAnnot(k);
		// Finished for every source shot before any line is redrawn, because the lines drawn in
		// one shot come from the targets of the others.
		for (int i = 0; i < n; ++i)
			pointDirection->updateEpipolarLines(i, 0);
		if (!pointDirection->epipolarLines.empty() && !epipolarLines.empty())
			for (int a = 0; a < int(epipolarLines.size()); ++a)
				updateEpipolarLinesAnnot(a);
		updateShot0Annot();
		// Comes last so that it also covers objects created by the updates above. It is here, too,
		// that a flag set by afterInitialization takes effect.
		setAnnotationsVisible(annotationsVisible);
	}

	void PointDirectionPanel::onManipulatorEvent(Manipulator* manipulator, void* event)
	{
		// Hovering moves no points, so it must not write to the strategy. The event pointer is
		// untyped and has to refer to a ManipulatorEvent.
		if (!pointDirection || !event || static_cast<const ManipulatorEvent*>(event)->kind == ManipulatorEvent::Hovered)
			return;
		if (const SharedImage* image = volumeImage())
		{
			const auto range = annotations.equal_range(image);
			for (auto it = range.first; it != range.second; ++it)
			{
				if (it->second.second->manipulator() != manipulator)
					continue;
				const std::string& kind = it->second.first;
				const PointList& points = it->second.second->annotation()->points();
				if (kind == volumeKind)
				{
					pointDirection->p_volumeTargetPoints.setValue(points);
					// The slider turns the volume about the target direction, and is open only
					// while no second direction is stored.
					rotationSlider->setEnabled(pointDirection->p_volumeSecondDirectionPoints.value().empty());
				}
				else if (kind == secondDirectionKind)
				{
					pointDirection->p_volumeSecondDirectionPoints.setValue(points);
					rotationSlider->setEnabled(false);
				}
				else
					logError("Unknown annotation encountered");
			}
		}
		const int n = shotCount();
		for (int i = 0; i < n; ++i)
		{
			// Read again in each round because setFocusedShot below can change it. A focus of -1
			// gives next = 0, and with no shots the loop body, and so the division by n, is never
			// reached.
			int focus = focusedShot();
			const int next = (focus + 1) % n;
			const bool nextAnnotated = shotAnnotated[size_t(next)];
			for (InteractiveArrow* arrow : shotArrows(i))
			{
				// An arrow with just one point placed is not stored yet; the shot counts as marked
				// once both ends exist.
				if (arrow->manipulator() != manipulator || arrow->annotation()->points().size() != 2)
					continue;
				pointDirection->p_shotTargetPoints(i)->setValue(arrow->annotation()->points());
				shotAnnotated[size_t(i)] = true;
				pointDirection->updateEpipolarLines(i, 0);
				// With 3 shots and only shot 0 just marked, next is 1 and the view moves there. At
				// shot 2 with shot 0 already marked, next is 0 and the view stays.
				if (!nextAnnotated)
				{
					// The view moves on to the next shot still to be marked.
					setFocusedShot(next);
					focus = next;
				}
				updateEpipolarLinesAnnot(focus);
			}
		}
	}

	// --- shot arrows

	PointDirectionPanel::InteractiveArrow* PointDirectionPanel::addShotAnnot(int i)
	{
		const SharedImage* image = shotImage(i);
		if (!pointDirection || !image)
			return nullptr;
		// A shot has at most one arrow; asking again returns the present one, points included. To
		// start afresh, call unsetShotAnnot first, as onAddShots does.
		if (const std::vector<InteractiveArrow*> existing = arrows(image, shotKind); !existing.empty())
			return existing.front();
		std::unique_ptr<InteractiveArrow> arrow = makeArrow(green);
		InteractiveArrow* added = arrow.get();
		view.glView()->addObject(added);
		annotations.emplace(image, Entry(shotKind, std::move(arrow)));
		// The 2D view shows one shot: an arrow of another shot, shown and waiting for clicks, would
		// take the points meant for the shown one.
		added->setVisible(annotationsVisible && i == focusedShot());
		// The new arrow has no points, so the next clicks in the view supply them. Listening to
		// the manipulator is what brings those points to onManipulatorEvent.
		setPlacementMode(added->manipulator(), true);
		if (added->manipulator())
			added->manipulator()->addListener(this);
		view.requestUpdate();
		return added;
	}

	void PointDirectionPanel::updateShotAnnot(int i, const PointList& points)
	{
		// An empty list leaves the arrow as it is; removing it is the job of unsetShotAnnot.
		if (points.empty() || !pointDirection)
			return;
		InteractiveArrow* arrow = shotImage(i) ? lastArrow(shotImage(i), shotKind) : nullptr;
		if (!arrow)
			arrow = addShotAnnot(i);
		if (!arrow)
			return;
		assignPoints(*arrow, points);
		view.requestUpdate();
	}

	void PointDirectionPanel::unsetShotAnnot(int i)
	{
		if (!pointDirection || i < 0 || i >= int(shotAnnotated.size()))
			return;
		// Clearing the flag makes this shot a candidate again when onManipulatorEvent looks for
		// the next one to mark.
		if (const SharedImage* image = shotImage(i); image && eraseArrows(image, shotKind, false) > 0)
			shotAnnotated[size_t(i)] = false;
		// The stored points are cleared even when no arrow was found, so the strategy does not
		// keep a target the user has dropped.
		pointDirection->p_shotTargetPoints(i)->setValue(PointList());
		view.requestUpdate();
		pointDirection->unsetEpipolarLines(i, 0);
		const int n = shotCount();
		// The target of shot i is drawn as epipolar lines in the other shots, so those are the
		// ones to refresh, after the strategy has dropped its segments.
		for (int k = 0; k < n; ++k)
			if (k != i)
				updateEpipolarLinesAnnot(k);
	}

	// --- volume arrows

	PointDirectionPanel::InteractiveArrow* PointDirectionPanel::addVolumeArrow(const std::string& kind, const Eigen::Vector4d& color)
	{
		const SharedImage* image = volumeImage();
		if (!pointDirection || !image)
			return nullptr;
		// One arrow per kind, returned as it is when present; onAddVolumeArrow therefore unsets
		// before it adds.
		if (InteractiveArrow* existing = lastArrow(image, kind))
			return existing;
		std::unique_ptr<InteractiveArrow> arrow = makeArrow(color);
		InteractiveArrow* added = arrow.get();
		viewGroup.addObject(added);
		annotations.emplace(image, Entry(kind, std::move(arrow)));
		// Adding a second direction closes the slider, and adding the target arrow opens it only
		// if no second direction is stored.
		if (kind == volumeKind)
			rotationSlider->setEnabled(pointDirection->p_volumeSecondDirectionPoints.value().empty());
		else
			rotationSlider->setEnabled(false);
		setPlacementMode(added->manipulator(), true);
		if (added->manipulator())
			added->manipulator()->addListener(this);
		requestUpdateGroup();
		return added;
	}

	void PointDirectionPanel::updateVolumeArrow(const std::string& kind, const PointList& points)
	{
		if (points.empty() || !pointDirection)
			return;
		InteractiveArrow* arrow = volumeImage() ? lastArrow(volumeImage(), kind) : nullptr;
		// Going through the two add functions gives a missing arrow the colour of its kind.
		if (!arrow)
			arrow = kind == volumeKind ? addVolumeAnnot() : addVolumeSecondDirectionAnnot();
		if (!arrow)
			return;
		assignPoints(*arrow, points);
		requestUpdateGroup();
	}

	PointDirectionPanel::InteractiveArrow* PointDirectionPanel::addVolumeAnnot() { return addVolumeArrow(volumeKind, green); }

	void PointDirectionPanel::updateVolumeAnnot(const PointList& points) { updateVolumeArrow(volumeKind, points); }

	void PointDirectionPanel::unsetVolumeAnnot()
	{
		if (!pointDirection)
			return;
		if (const SharedImage* image = volumeImage())
			eraseArrows(image, volumeKind, true);
		pointDirection->p_volumeTargetPoints.setValue(PointList());
		// onRotate needs two target points, and these have just been cleared.
		rotationSlider->setEnabled(false);
		requestUpdateGroup();
	}

	PointDirectionPanel::InteractiveArrow* PointDirectionPanel::addVolumeSecondDirectionAnnot() { return addVolumeArrow(secondDirectionKind, red); }

	void PointDirectionPanel::updateVolumeSecondDirectionAnnot(const PointList& points) { updateVolumeArrow(secondDirectionKind, points); }

	void PointDirectionPanel::unsetVolumeSecondDirectionAnnot()
	{
		if (!pointDirection)
			return;
		if (const SharedImage* image = volumeImage())
			eraseArrows(image, secondDirectionKind, true);
		pointDirection->p_volumeSecondDirectionPoints.setValue(PointList());
		// Without a second direction the slider is usable again, provided there are target points
		// to turn about.
		rotationSlider->setEnabled(!pointDirection->p_volumeTargetPoints.value().empty());
		requestUpdateGroup();
	}

	// --- drawing aids

	void PointDirectionPanel::updateTargetPointRaysAnnot(int k)
	{
		InteractiveView* view3d = view3D();
		// The strategy's list of rays and the panel's slots are sized separately, so the index is
		// checked against both.
		if (!pointDirection || !view3d || k < 0 || k >= int(rayLines.size()) || k >= int(pointDirection->targetPointRays.size()))
			return;
		auto& entry = rayLines[size_t(k)];
		if (!entry)
		{
			auto* line = new GlLine;
			styleNew(*line, yellow);
			// Even slots are drawn thick and odd ones thin: slot 0 has width 1.5, slot 1 has 0.5.
			line->setLineWidth(k % 2 ? 0.5 : 1.5);
			line->setPointSize(0);
			// Created without a manipulator, so the ray is display only and cannot be dragged.
			entry = std::make_unique<InteractiveLine>(line, nullptr, true);
			view3d->glView()->addObject(entry.get());
		}
		const Geometry::LineSegment& ray = pointDirection->targetPointRays[size_t(k)];
		entry->annotation()->setPoints({ray.start(), ray.end()});
		entry->setVisible(annotationsVisible && algorithm->p_initialized.value());
		entry->annotation()->setPointSize(0);
	}

	void PointDirectionPanel::updateEpipolarLinesAnnot(int a)
	{
		if (!pointDirection || a < 0 || a >= int(epipolarLines.size()))
			return;
		const auto& table = pointDirection->epipolarLines;
		const int n = shotCount();
		const bool shown = annotationsVisible && a == focusedShot();
		for (int i = 0; i < n; ++i)
		{
			const std::optional<Geometry::LineSegment>* segment = nullptr;
			// The strategy's table is indexed the other way round, by source shot and then by the
			// shot drawn in: the line in shot 1 from shot 0's target is table[0][0][1] here and
			// epipolarLines[1][0][0] in the panel. Each level is checked because the table may be
			// empty or smaller.
			if (!table.empty() && i < int(table[0].size()) && a < int(table[0][size_t(i)].size()) && table[0][size_t(i)][size_t(a)])
				segment = &table[0][size_t(i)][size_t(a)];
			auto& entry = epipolarLines[size_t(a)][size_t(i)][0];
			if (!segment)
			{
				// No segment means there is nothing to draw, so a line from an earlier state is
				// taken out of the view and its slot emptied for later use.
				if (entry)
				{
					view.glView()->removeObject(entry.get());
					entry.reset();
				}
				continue;
			}
			if (!entry)
			{
				entry = std::make_unique<GlLine>();
				styleNew(*entry, cyan);
				view.glView()->addObject(entry.get());
			}
			entry->setPoints({(*segment)->start(), (*segment)->end()});
			entry->setLabelVisible(false);
			entry->setColor(cyan);
			entry->setPointSize(0);
			// Lines are kept up to date for shots out of focus as well, but only those of the
			// focused shot are visible.
			entry->setVisible(shown);
		}
		view.requestUpdate();
	}

	void PointDirectionPanel::updateShot0Annot()
	{
		InteractiveView* view3d = view3D();
		const SharedImageSet* set = shots();
		if (!pointDirection || !view3d || !set || !set->get(0))
			return;
		if (!shot0Arrow)
		{
			auto* arrow = new GlArrow;
			styleNew(*arrow, red);
			shot0Arrow = std::make_unique<InteractiveArrow>(arrow, nullptr, true);
			view3d->glView()->addObject(shot0Arrow.get());
		}
		// Texture coordinates run from 0 to 1, so (0.5, 0.5) is the middle of the shot and the ray
		// is the central one of shot 0.
		const std::vector<Geometry::LineSegment> rays = Utils::backproject(*set, 0, {Eigen::Vector2d(0.5, 0.5)}, ImageMath::TextureCoordinates);
		if (rays.empty())
			return;
		const Geometry::LineSegment& r = rays.front();
		Eigen::Vector3d dir = r.start() - r.end();
		// A ray of zero length keeps a zero direction, which shrinks the arrow to a point instead
		// of filling it with NaN.
		if (dir.squaredNorm() > 0.0)
			dir /= dir.norm();
		// A fifth of the shot's width keeps the arrow in proportion to the scene: an extent of 300
		// gives a length of 60.
		const double length = set->get(0)->descriptor().extent().x() / 5.0;
		GlArrow& arrow = *shot0Arrow->annotation();
		// The arrow begins at the ray's end and points back towards its start.
		arrow.setPoints({r.end(), r.end() + length * dir});
		styleNew(arrow, red);
		arrow.setLineWidth(1.0);
		shot0Arrow->setVisible(annotationsVisible);
		arrow.setPointSize(0);
	}

	// --- handlers

	void PointDirectionPanel::onToggleAnnotations()
	{
		// The text is chosen before the flag flips in the next call; in the reverse order the
		// negation would pick the wrong label.
		showToggleText(!annotationsVisible);
		setAnnotationsVisible(!annotationsVisible);
	}

	void PointDirectionPanel::onAddShots()
	{
		setAnnotationsVisible(true);
		showToggleText(true);
		// Shot 0 is focused before the arrows are made, since addShotAnnot shows only the arrow of
		// the focused shot.
		setFocusedShot(0);
		for (int i = 0; i < int(shotAnnotated.size()); ++i)
		{
			// Removed first, because addShotAnnot would otherwise hand back the old arrow with its
			// points.
			unsetShotAnnot(i);
			addShotAnnot(i);
		}
	}

	void PointDirectionPanel::onUnsetShots()
	{
		for (int i = 0; i < int(shotAnnotated.size()); ++i)
			unsetShotAnnot(i);
		InteractiveView* view3d = view3D();
		// The rays go with the shot targets. Emptied slots are filled again by
		// updateTargetPointRaysAnnot, and each ray leaves the 3D view before it is destroyed.
		for (auto& ray : rayLines)
			if (ray)
			{
				if (view3d)
					view3d->glView()->removeObject(ray.get());
				ray.reset();
			}
	}

	void PointDirectionPanel::onAddVolumeArrow(bool secondDirection)
	{
		setAnnotationsVisible(true);
		showToggleText(true);
		if (secondDirection)
		{
			unsetVolumeSecondDirectionAnnot();
			addVolumeSecondDirectionAnnot();
		}
		else
		{
			unsetVolumeAnnot();
			addVolumeAnnot();
		}
	}

	void PointDirectionPanel::onFocusChanged(int shotCount)
	{
		// The parameter hides the method of the same name; it is the number of shots counted when
		// the panel was built.
		const int focus = focusedShot();
		for (int i = 0; i < shotCount; ++i)
		{
			for (InteractiveArrow* arrow : shotArrows(i))
				arrow->setVisible(annotationsVisible && i == focus);
			updateEpipolarLinesAnnot(i);
		}
	}

	void PointDirectionPanel::onRotate(int degrees)
	{
		if (!pointDirection)
			return;
		// The turn keeps the target where the current iso-matrix M puts it: point p0 still maps to
		// c and direction b to a, and only the angle about that axis changes. The next call
		// therefore finds the same c and a, so the slider value is absolute: 30 followed by 90
		// gives 90 degrees, not 120. Zero means the shortest-arc pose, not necessarily the one
		// before the slider was touched.
		const PointList P = pointDirection->p_volumeTargetPoints.value();
		if (P.size() != 2)
		{
			logError("Cannot rotate volume without volume target points");
			return;
		}
		const Eigen::Vector3d p0 = P[0];
		const Eigen::Vector3d d = P[1] - P[0];
		// Two equal target points give no axis to turn about.
		if (!d.allFinite() || !p0.allFinite() || d.squaredNorm() == 0.0)
		{
			logError("Cannot rotate volume about coincident volume target points");
			return;
		}
		SharedImageSet* set = shots();
		ConeBeamMetadata* metadata = set ? ConeBeamMetadata::get(*set) : nullptr;
		if (!metadata)
		{
			logError("Cannot rotate volume: the shots carry no cone-beam geometry");
			return;
		}
		ConeBeamGeometry& G = metadata->geometry();
		const Eigen::Matrix4d M = G.isoMatrix();

		// Where the iso-matrix puts the target point and the target direction.
		const Eigen::Vector4d image = M * p0.homogeneous();
		// The point is mapped with the translation and divided by w; the direction below takes
		// only the linear part, because a shift must not alter it.
		const Eigen::Vector3d c = image.head<3>() / image.w();
		const Eigen::Vector3d a = (M.topLeftCorner<3, 3>() * d).normalized();
		const Eigen::Vector3d b = d.normalized();

		// T1: the target point's image to the origin, the direction's image onto the direction by
		// the shortest arc (opposite directions turn about an axis orthogonal to both).
		const Eigen::Matrix3d R1 = Eigen::Quaterniond::FromTwoVectors(a, b).toRotationMatrix();
		Eigen::Affine3d T1 = Eigen::Affine3d::Identity();
		T1.linear() = R1;
		// Makes T1 send c to the origin, since R1 * c - R1 * c = 0. With no rotation and c = (0,
		// 0, 5) the shift is (0, 0, -5).
		T1.translation() = -R1 * c;
		// T2: the slider's turn about the target direction, then back to the target point.
		Eigen::Affine3d T2 = Eigen::Affine3d::Identity();
		// The origin lies on the axis here, so the turn leaves the target point in place; 90
		// degrees becomes pi/2, and 0 and 360 give the same pose.
		T2.linear() = Eigen::AngleAxisd(degrees * M_PI / 180.0, b).toRotationMatrix();
		T2.translation() = p0;

		// T2 * T1 leads from the image back to the volume, taking c to p0 and a to b. The
		// iso-matrix maps the other way, hence the inverse.
		const Eigen::Matrix4d N = (T2 * T1).matrix().inverse();
		G.setIsoMatrix(N);
		// Sent after the matrix has been set, so that receivers reading the geometry find the new
		// pose.
		algorithm->signalGeometryChanged.emitSignal();
	}
}
