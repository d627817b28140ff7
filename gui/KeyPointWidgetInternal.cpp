#include "gui/KeyPointWidgetInternal.h"

#include "geometry/PointProjection.h"
#include "gui/XRay2D3DRegistrationInitializationKeyPointsController.h"
#include "host/core/Log.h"
#include "host/gui/AnnotationModel.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlAnnotations.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/settingsui/QtIcons.h"
#include "registration/XRay2D3DRegistrationAlgorithm.h"
#include "registration/XRay2D3DRegistrationInitializationKeyPoints.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

namespace Kestrion::CT::internal
{
	namespace
	{
		constexpr const char* logCategory = "CT.XRay2D3DRegistration.InitializationKeyPoints.Controller";
		/// Every edit the host's manipulators offer.
		constexpr int allInteractions = 0x1FFFFFF;

		/// Counts a handler of the row as running while it lives.
		struct Busy
		{
			explicit Busy(int& counter)
				: counter(counter)
			{
				++counter;
			}
			~Busy() { --counter; }
			Busy(const Busy&) = delete;
			Busy& operator=(const Busy&) = delete;
			int& counter;
		};

		void setPlacementMode(Manipulator& manipulator, bool on)
		{
			manipulator.setPlacementMode(on, false);
			manipulator.interactionFlags = allInteractions;
		}

		template <class T>
		void setShown(const std::unique_ptr<T>& object, bool visible)
		{
			if (object)
				object->setVisible(visible);
		}

		/// A line annotation wrapped without manipulator.
		std::unique_ptr<KeyPointWidgetInternal::LineObject> makeLine() { return std::make_unique<KeyPointWidgetInternal::LineObject>(new GlLine, nullptr, true); }
	}

	KeyPointWidgetInternal::KeyPointWidgetInternal(QWidget* parent, int numShots, const std::string& name, XRay2D3DRegistrationInitializationKeyPointsController* panel,
												   MainWindowBase* mainWindow, ImageView2D* view, ViewGroup* viewGroup)
		: QWidget(parent)
		, m_name(name)
		, m_mainWindow(mainWindow)
		, m_view(view)
		, m_viewGroup(viewGroup)
		, m_panel(panel)
	{
		m_keyPoints = panel ? panel->keyPoints() : nullptr;
		if (!m_keyPoints || !view || !viewGroup)
		{
			m_keyPoints = nullptr;
			Log::log(Log::Error, logCategory, "Keypoint initialization controller used with different initialization");
			return;
		}
		m_numShots = std::max(numShots, 0);
		const size_t n = size_t(m_numShots);
		m_shotPoints.resize(n);
		m_targetRays.resize(n);
		m_errorLines.resize(n);
		m_shotPending.assign(n, false);
		m_epipolarLines.resize(n);
		for (auto& row : m_epipolarLines)
			row.resize(n);

		auto* layout = new QHBoxLayout(this);
		layout->addWidget(new QLabel(QString::fromStdString(m_name)));
		for (int i = 0; i < m_numShots; ++i)
		{
			auto* button = new QPushButton(tr("Shot %1").arg(i + 1));
			button->setCheckable(true);
			button->setChecked(true);
			m_shotButtons.push_back(button);
			layout->addWidget(button);
			if (const auto* stored = m_keyPoints->p_shotKeyPoint(i, m_name))
				updateShotAnnot(i, stored->value());
			else
				addShotAnnot(i);
			QObject::connect(button, &QPushButton::clicked, this, [this, i](bool checked) { onShotButton(i, checked); });
		}
		if (SharedImageSet* set = shots())
			set->signalSelectionChanged.connect(this, [this] { onFocusChanged(); });

		m_volumeButton = new QPushButton(tr("Volume"));
		m_volumeButton->setCheckable(true);
		m_volumeButton->setChecked(true);
		layout->addWidget(m_volumeButton);
		const auto& volumePoints = m_keyPoints->volumeKeyPoints();
		if (auto it = volumePoints.find(m_name); it != volumePoints.end())
			updateVolumeAnnot(it->second->value());
		else
			addVolumeAnnot();
		QObject::connect(m_volumeButton, &QPushButton::clicked, this, [this](bool checked) { onVolumeButton(checked); });

		// Themes without these icons would leave blank buttons: the text says what they do.
		m_resetButton = new QPushButton(tr("Reset"));
		m_resetButton->setIcon(QtHelpers::generateMultiSizeIcon("ButtonReload"));
		m_resetButton->setToolTip(tr("Clear this key point in every shot and in the volume, to be placed again"));
		layout->addWidget(m_resetButton);
		QObject::connect(m_resetButton, &QPushButton::clicked, this, [this] { onReset(); });
		m_removeButton = new QPushButton(tr("Remove"));
		m_removeButton->setIcon(QtHelpers::generateMultiSizeIcon("ButtonClear"));
		m_removeButton->setToolTip(tr("Remove this key point and its row"));
		layout->addWidget(m_removeButton);
		QObject::connect(m_removeButton, &QPushButton::clicked, this, [this] { onRemove(); });

		m_keyPoints->registration().signalGeometryChanged.connect(this, [this] { onGeometryChanged(); });
	}

	KeyPointWidgetInternal::~KeyPointWidgetInternal()
	{
		shotKeyPointSet.disconnectAll();
		disconnectAllSignals();
		if (!m_view || !m_viewGroup)
			return;
		for (auto& point : m_shotPoints)
			if (point)
				m_view->glView()->removeObject(point.get());
		for (auto& line : m_errorLines)
			if (line)
				m_view->glView()->removeObject(line.get());
		for (auto& row : m_epipolarLines)
			for (auto& line : row)
				if (line)
					m_view->glView()->removeObject(line.get());
		for (auto& ray : m_targetRays)
			if (ray)
				m_viewGroup->removeObject(ray.get());
		if (m_volumePoint)
			m_viewGroup->removeObject(m_volumePoint.get());
	}

	// --- state of the views

	bool KeyPointWidgetInternal::annotationsVisible() const { return m_panel && m_panel->annotationsVisible(); }

	bool KeyPointWidgetInternal::initialized() const { return m_keyPoints && m_keyPoints->registration().p_initialized.value(); }

	SharedImageSet* KeyPointWidgetInternal::shots() const { return m_keyPoints ? m_keyPoints->registration().shotsWithGeom() : nullptr; }

	int KeyPointWidgetInternal::focusedShot() const
	{
		const SharedImageSet* set = shots();
		return set ? set->focusIndex() : -1;
	}

	InteractiveView* KeyPointWidgetInternal::view3D() const
	{
		const auto& views = m_viewGroup->views();
		return views.size() >= 4 ? views[3] : nullptr;
	}

	void KeyPointWidgetInternal::requestUpdate2D() const { m_view->requestUpdate(); }

	void KeyPointWidgetInternal::requestUpdateGroup() const
	{
		for (InteractiveView* view : m_viewGroup->views())
			view->requestUpdate();
	}

	std::unique_ptr<KeyPointWidgetInternal::PointObject> KeyPointWidgetInternal::makePoint() const
	{
		auto* point = new GlPoint;
		point->setLabelText(m_name);
		point->setColor(Eigen::Vector4d(0, 1, 0, 1));
		point->setLineWidth(2.0);
		return std::make_unique<PointObject>(point, AnnotationModel::createDefaultManipulator(point).release(), true);
	}

	void KeyPointWidgetInternal::retire(std::unique_ptr<PointObject>& object)
	{
		if (!object)
			return;
		m_view->glView()->removeObject(object.get());
		m_viewGroup->removeObject(object.get());
		m_retired.push_back(std::move(object));
		QTimer::singleShot(0, this, [this] { m_retired.clear(); });
	}

	void KeyPointWidgetInternal::applyVisibility()
	{
		if (!m_keyPoints)
			return;
		onFocusChanged();
		const bool visible = annotationsVisible();
		const bool init = initialized();
		for (const auto& ray : m_targetRays)
			setShown(ray, visible && init);
		setShown(m_volumePoint, visible);
	}

	void KeyPointWidgetInternal::onFocusChanged()
	{
		const int focus = focusedShot();
		const bool visible = annotationsVisible();
		const bool init = initialized();
		for (int i = 0; i < m_numShots; ++i)
		{
			const bool shown = visible && i == focus;
			setShown(m_shotPoints[size_t(i)], shown);
			setShown(m_errorLines[size_t(i)], shown && init);
			for (const auto& line : m_epipolarLines[size_t(i)])
				setShown(line, shown);
		}
	}

	// --- shot points

	void KeyPointWidgetInternal::addShotAnnot(int i)
	{
		if (!m_keyPoints || !valid(i) || m_shotPoints[size_t(i)])
			return;
		auto& point = m_shotPoints[size_t(i)];
		point = makePoint();
		m_view->glView()->addObject(point.get());
		setPlacementMode(*point->manipulator(), true);
		point->manipulator()->addListener(this);
		point->setVisible(i == focusedShot() && annotationsVisible());
		requestUpdate2D();
		m_shotButtons[size_t(i)]->setChecked(true);
		m_shotPending[size_t(i)] = true;
	}

	void KeyPointWidgetInternal::updateShotAnnot(int i, const Eigen::Vector3d& p)
	{
		if (!m_keyPoints || !valid(i))
			return;
		if (!m_shotPoints[size_t(i)])
			addShotAnnot(i);
		PointObject& point = *m_shotPoints[size_t(i)];
		setPlacementMode(*point.manipulator(), false);
		point.manipulator()->addListener(this);
		point.annotation()->setPoints({p});
		m_keyPoints->updateEpipolarLines(i, m_name);
		point.setVisible(i == focusedShot() && annotationsVisible());
		requestUpdate2D();
		m_shotButtons[size_t(i)]->setChecked(true);
		m_shotPending[size_t(i)] = false;
	}

	void KeyPointWidgetInternal::unsetShotAnnot(int i)
	{
		if (!m_keyPoints || !valid(i))
			return;
		if (auto& point = m_shotPoints[size_t(i)])
		{
			m_view->glView()->removeObject(point.get());
			point.reset();
		}
		if (auto& line = m_errorLines[size_t(i)])
		{
			m_view->glView()->removeObject(line.get());
			line.reset();
		}
		if (auto& ray = m_targetRays[size_t(i)])
		{
			m_viewGroup->removeObject(ray.get());
			ray.reset();
		}
		m_keyPoints->unsetEpipolarLines(i, m_name);
		requestUpdate2D();
		m_shotButtons[size_t(i)]->setChecked(false);
		m_shotPending[size_t(i)] = false;
	}

	// --- volume point

	void KeyPointWidgetInternal::addVolumeAnnot()
	{
		if (!m_keyPoints || m_volumePoint)
			return;
		m_volumePoint = makePoint();
		m_viewGroup->addObject(m_volumePoint.get());
		setPlacementMode(*m_volumePoint->manipulator(), true);
		m_volumePoint->manipulator()->addListener(this);
		m_volumePoint->setVisible(annotationsVisible());
		requestUpdateGroup();
		m_volumeButton->setChecked(true);
	}

	void KeyPointWidgetInternal::updateVolumeAnnot(const Eigen::Vector3d& p)
	{
		if (!m_keyPoints)
			return;
		if (!m_volumePoint)
			addVolumeAnnot();
		setPlacementMode(*m_volumePoint->manipulator(), false);
		m_volumePoint->manipulator()->addListener(this);
		m_volumePoint->annotation()->setPoints({p});
		m_volumePoint->setVisible(annotationsVisible());
		requestUpdateGroup();
		m_volumeButton->setChecked(true);
	}

	void KeyPointWidgetInternal::unsetVolumeAnnot()
	{
		if (!m_keyPoints)
			return;
		if (m_volumePoint)
		{
			m_viewGroup->removeObject(m_volumePoint.get());
			m_volumePoint.reset();
		}
		for (auto& line : m_errorLines)
			if (line)
			{
				m_view->glView()->removeObject(line.get());
				line.reset();
			}
		requestUpdateGroup();
		m_volumeButton->setChecked(false);
	}

	// --- derived lines

	void KeyPointWidgetInternal::updateEpipolarLineAnnot(int a)
	{
		if (!m_keyPoints || !valid(a))
			return;
		const auto& tables = m_keyPoints->epipolarLines;
		const auto table = tables.find(m_name);
		const bool shown = annotationsVisible() && a == focusedShot();
		for (int i = 0; i < m_numShots; ++i)
		{
			auto& line = m_epipolarLines[size_t(a)][size_t(i)];
			const std::optional<Geometry::LineSegment>* segment = nullptr;
			if (table != tables.end() && size_t(i) < table->second.size() && size_t(a) < table->second[size_t(i)].size())
				segment = &table->second[size_t(i)][size_t(a)];
			if (segment && *segment)
			{
				if (!line)
				{
					line = makeLine();
					m_view->glView()->addObject(line.get());
				}
				GlLine& l = *line->annotation();
				l.setPoints({(*segment)->start(), (*segment)->end()});
				l.setLabelVisible(true);
				l.setLabelText(m_name);
				l.setColor(Eigen::Vector4d(0, 1, 1, 1));
				l.setPointSize(1.0);
				line->setVisible(shown);
			}
			else if (line)
			{
				m_view->glView()->removeObject(line.get());
				line.reset();
			}
		}
		requestUpdate2D();
	}

	void KeyPointWidgetInternal::unsetEpipolarLineAnnot(int a)
	{
		if (!m_keyPoints || !valid(a))
			return;
		for (auto& line : m_epipolarLines[size_t(a)])
			if (line)
			{
				m_view->glView()->removeObject(line.get());
				line.reset();
			}
	}

	void KeyPointWidgetInternal::updateTargetPointRays(int i)
	{
		if (!m_keyPoints || !valid(i))
			return;
		auto& ray = m_targetRays[size_t(i)];
		const auto& point = m_shotPoints[size_t(i)];
		const std::optional<Eigen::Vector3d> p = point && !m_shotPending[size_t(i)] ? point->annotation()->point() : std::nullopt;
		if (!p)
		{
			if (ray)
			{
				m_viewGroup->removeObject(ray.get());
				ray.reset();
			}
			return;
		}
		SharedImageSet* set = shots();
		const SharedImage* image = set ? set->get(i) : nullptr;
		if (!image)
			return;
		if (!ray)
		{
			// No ray before the registration is initialised; none without a 3D view to show it.
			InteractiveView* view3d = view3D();
			if (!initialized() || !view3d)
				return;
			ray = makeLine();
			view3d->glView()->addObject(ray.get());
		}
		const Eigen::Vector4d t = Utils::textureToWorldMatrix(*image).inverse() * p->homogeneous();
		const std::vector<Geometry::LineSegment> rays = Utils::backproject(*set, i, {t.head<2>()}, ImageMath::TextureCoordinates);
		if (rays.empty())
			return;
		GlLine& line = *ray->annotation();
		line.setPoints({rays.front().end(), rays.front().start()});
		line.setColor(Eigen::Vector4d(1, 1, 0, 1));
		line.setPointSize(0.0);
		ray->setVisible(annotationsVisible() && initialized());
	}

	void KeyPointWidgetInternal::updateShotErrorLineAnnot(int i)
	{
		if (!m_keyPoints || !valid(i))
			return;
		auto& line = m_errorLines[size_t(i)];
		const std::optional<Eigen::Vector2d> q = m_keyPoints->forwardProjection(m_name, i);
		const auto& point = m_shotPoints[size_t(i)];
		const std::optional<Eigen::Vector3d> p = point && !m_shotPending[size_t(i)] ? point->annotation()->point() : std::nullopt;
		if (!q || !p)
		{
			setShown(line, false);
			return;
		}
		if (!line)
		{
			line = makeLine();
			GlLine& l = *line->annotation();
			l.setPointSize(0.0);
			l.setColor(Eigen::Vector4d(1, 0, 0, 1));
			l.setLineWidth(1.0);
			m_view->glView()->addObject(line.get());
		}
		line->annotation()->setPoints({Eigen::Vector3d(q->x(), q->y(), 0.0), *p});
		line->setVisible(i == focusedShot() && annotationsVisible() && initialized());
	}

	// --- whole key point

	void KeyPointWidgetInternal::removeShotPoint(int i)
	{
		unsetShotAnnot(i);
		if (m_keyPoints)
			m_keyPoints->unsetShotKeyPoint(i, m_name);
		// The point's epipolar lines in the other shots go with it.
		for (int j = 0; j < m_numShots; ++j)
			if (j != i)
				unsetEpipolarLineAnnot(j);
	}

	void KeyPointWidgetInternal::clearKeyPoint()
	{
		if (!m_keyPoints)
			return;
		const Busy busy(m_busy);
		unsetVolumeAnnot();
		m_keyPoints->unsetVolumeKeyPoint(m_name);
		for (int i = 0; i < m_numShots; ++i)
		{
			removeShotPoint(i);
			updateTargetPointRays(i);
			updateShotErrorLineAnnot(i);
		}
	}

	void KeyPointWidgetInternal::afterInitialization()
	{
		for (int i = 0; i < m_numShots; ++i)
			updateTargetPointRays(i);
	}

	// --- handlers

	void KeyPointWidgetInternal::onShotButton(int i, bool checked)
	{
		const Busy busy(m_busy);
		if (checked)
		{
			addShotAnnot(i);
			return;
		}
		removeShotPoint(i);
	}

	void KeyPointWidgetInternal::onVolumeButton(bool checked)
	{
		const Busy busy(m_busy);
		if (checked)
		{
			addVolumeAnnot();
			return;
		}
		unsetVolumeAnnot();
		if (m_keyPoints)
			m_keyPoints->unsetVolumeKeyPoint(m_name);
	}

	void KeyPointWidgetInternal::onReset()
	{
		if (!m_keyPoints)
			return;
		const Busy busy(m_busy);
		if (SharedImageSet* set = shots(); set && set->size() > 0)
		{
			Selection first;
			first.setSingle(0);
			set->setSelection(first);
		}
		for (int i = 0; i < m_numShots; ++i)
		{
			removeShotPoint(i);
			addShotAnnot(i);
		}
		unsetVolumeAnnot();
		m_keyPoints->unsetVolumeKeyPoint(m_name);
		addVolumeAnnot();
	}

	void KeyPointWidgetInternal::onRemove()
	{
		const Busy busy(m_busy);
		clearKeyPoint();
		deleteLater();
	}

	void KeyPointWidgetInternal::onGeometryChanged()
	{
		for (int i = 0; i < m_numShots; ++i)
		{
			updateTargetPointRays(i);
			updateShotErrorLineAnnot(i);
		}
	}

	void KeyPointWidgetInternal::onManipulatorEvent(Manipulator* manipulator, void* event)
	{
		if (!event || !manipulator)
			return;
		const int kind = static_cast<const ManipulatorEvent*>(event)->kind;
		if (kind != ManipulatorEvent::Moved && kind != ManipulatorEvent::Placed && kind != ManipulatorEvent::Released)
			return;
		const bool removal = kind == ManipulatorEvent::Moved && manipulator->interactionState() == Manipulator::Removing;
		const Busy busy(m_busy);
		if (m_volumePoint && manipulator == m_volumePoint->manipulator())
		{
			if (!m_keyPoints)
				return;
			if (removal)
			{
				// The manipulator is still reporting: its object goes once the event is over.
				retire(m_volumePoint);
				unsetVolumeAnnot();
				m_keyPoints->unsetVolumeKeyPoint(m_name);
				return;
			}
			// A point without a position has nothing to store.
			const std::optional<Eigen::Vector3d> p = m_volumePoint->annotation()->point();
			if (!p)
				return;
			m_keyPoints->setVolumeKeyPoint(m_name, *p);
			for (int i = 0; i < m_numShots; ++i)
				updateShotErrorLineAnnot(i);
			return;
		}
		for (int i = 0; i < m_numShots; ++i)
		{
			auto& point = m_shotPoints[size_t(i)];
			if (!point || manipulator != point->manipulator() || !m_keyPoints)
				continue;
			if (removal)
			{
				retire(point);
				unsetShotAnnot(i);
				m_keyPoints->unsetShotKeyPoint(i, m_name);
			}
			else
			{
				const std::optional<Eigen::Vector3d> p = point->annotation()->point();
				if (!p)
					continue;
				m_keyPoints->setShotKeyPoint(i, m_name, *p);
				m_shotPending[size_t(i)] = false;
				m_keyPoints->updateEpipolarLines(i, m_name);
				for (int j = 0; j < m_numShots; ++j)
					if (j != i)
						updateEpipolarLineAnnot(j);
				updateTargetPointRays(i);
				updateShotErrorLineAnnot(i);
			}
			shotKeyPointSet.emitSignal(i);
		}
	}
}
