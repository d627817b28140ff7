/*
 * Keeps a column of key-point rows in step with the registration's key-point strategy. onImport
 * writes annotation points into the strategy, while updateWidget works the other way: it compares
 * the strategy's names with the rows present, removes and adds rows, then redraws those that
 * remain. Rows are looked up among the widget's children, so no separate list has to be
 * maintained. A row reports through its shotKeyPointSet signal, upon which onShotKeypointsSet may
 * select the next shot. Nearly everything goes through keyPoints(), whose null result marks a
 * panel built with another strategy.
 */
#include "gui/XRay2D3DRegistrationInitializationKeyPointsController.h"

#include "gui/KeyPointWidgetInternal.h"
#include "host/core/Log.h"
#include "host/gui/AnnotationModel.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlAnnotations.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/QtHelpers.h"
#include "host/lib/SharedImageSet.h"
#include "registration/XRay2D3DRegistrationAlgorithm.h"
#include "registration/XRay2D3DRegistrationInitializationKeyPoints.h"

#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <charconv>
#include <map>
#include <set>

namespace Kestrion::CT
{
	using internal::KeyPointWidgetInternal;

	namespace
	{
		constexpr const char* logCategory = "CT.XRay2D3DRegistration.InitializationKeyPoints.Controller";

		void logError(const std::string& message) { Log::log(Log::Error, logCategory, message); }

		/// The int that `name` is the canonical decimal text of (no sign for v >= 0, no leading
		/// zeros, within the int range).
		std::optional<int> canonicalInt(const std::string& name)
		{
			// The parsed number is turned back into text and compared, which rejects spellings
			// that parse but differ: "12" gives 12, "007" parses to 7 and is refused, "12a" stops
			// before the end, and an empty name is a parse error.
			int value = 0;
			const char* end = name.data() + name.size();
			const auto [last, error] = std::from_chars(name.data(), end, value);
			if (error != std::errc() || last != end || std::to_string(value) != name)
				return std::nullopt;
			return value;
		}

		/// Only ASCII letters and digits may make a key-point name: it becomes part of the
		/// strategy's parameter paths, where a '/' would open a block of its own.
		std::string cleanName(const std::string& name)
		{
			// Other characters are dropped, not replaced, so "P 1" and "P/1" both become "P1" and
			// then count as one key point. The result can be empty; onImport falls back to
			// takeName in that case.
			std::string clean;
			for (const char c : name)
				if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
					clean += c;
			return clean;
		}

		// Null both past the end and for an annotation that is not a point, so onImport can walk
		// two lists of different lengths with one index.
		GlPoint* pointAt(const std::vector<GlAnnotation*>& list, size_t m) { return m < list.size() ? dynamic_cast<GlPoint*>(list[m]) : nullptr; }
	}

	using KeyPointsPanel = XRay2D3DRegistrationInitializationKeyPointsController;

	KeyPointsPanel::XRay2D3DRegistrationInitializationKeyPointsController(QWidget* parent, ImageView2D& view, ViewGroup& viewGroup, XRay2D3DRegistrationInitialization& initialization,
																		  MainWindowBase& mainWindow)
		: XRay2D3DRegistrationInitializationController(parent, view, viewGroup, initialization, mainWindow)
	{
		auto* layout = new QVBoxLayout(this);
		XRay2D3DRegistrationInitializationKeyPoints* strategy = keyPoints();
		if (!strategy)
		{
			logError("Invalid argument passed to constructor for keypoints initialization");
			return;
		}
		// Runs while the layout is still empty, so the rows for stored points end up above the
		// controls added below. It also raises the counter that the placeholder shows.
		updateWidget();

		m_nameField = new QLineEdit;
		// Typed names are restricted while they are entered, which is why takeName returns the
		// field's text without passing it through cleanName.
		m_nameField->setValidator(new QRegularExpressionValidator(QRegularExpression("^[A-Za-z0-9]+"), m_nameField));
		m_nameField->setPlaceholderText(QString::number(m_keyPointCounter));
		layout->addWidget(m_nameField);

		m_loadAnnotationsButton = new QPushButton(tr("Load Annotations as Keypoints"));
		layout->addWidget(m_loadAnnotationsButton);
		QObject::connect(m_loadAnnotationsButton, &QPushButton::clicked, this, [this] { onImport(); });
		const AnnotationModel* annotations = mainWindow.annotationModel();
		const XRay2D3DRegistrationAlgorithm& reg = strategy->registration();
		const bool anything = annotations && (!annotations->getAnnotations(reg.shotsWithGeom(), true).empty() || !annotations->getAnnotations(reg.volume(), true).empty());
		m_loadAnnotationsButton->setEnabled(anything);

		m_addKeyPointButton = new QPushButton(tr("Add keypoint"));
		layout->addWidget(m_addKeyPointButton);
		QObject::connect(m_addKeyPointButton, &QPushButton::clicked, this, [this] { onAdd(); });

		m_toggleAnnotationsButton = new QPushButton(tr("Hide annotations"));
		layout->addWidget(m_toggleAnnotationsButton);
		QObject::connect(m_toggleAnnotationsButton, &QPushButton::clicked, this, [this] { onToggle(); });

		m_clearAllButton = new QPushButton(tr("Clear all"));
		layout->addWidget(m_clearAllButton);
		QObject::connect(m_clearAllButton, &QPushButton::clicked, this, [this] { onClear(); });
	}

	KeyPointsPanel::~XRay2D3DRegistrationInitializationKeyPointsController()
	{
		// The rows go with the panel's children; their signals must not reach a half-destroyed panel.
		disconnectAllSignals();
	}

	XRay2D3DRegistrationInitializationKeyPoints* KeyPointsPanel::keyPoints() const { return dynamic_cast<XRay2D3DRegistrationInitializationKeyPoints*>(&initialization); }

	XRay2D3DRegistrationAlgorithm* KeyPointsPanel::registration() const
	{
		XRay2D3DRegistrationInitializationKeyPoints* strategy = keyPoints();
		return strategy ? &strategy->registration() : nullptr;
	}

	int KeyPointsPanel::numShots() const
	{
		// A missing strategy or a negative count becomes 0, so callers can use the result directly
		// as a loop bound.
		const XRay2D3DRegistrationAlgorithm* reg = registration();
		return reg ? std::max(reg->numShots(), 0) : 0;
	}

	std::vector<KeyPointWidgetInternal*> KeyPointsPanel::rows() const
	{
		// The result is a copy, so callers may add or delete rows while walking it. A row counts
		// as soon as the panel is its parent, and drops out once it is detached.
		std::vector<KeyPointWidgetInternal*> found;
		for (QObject* child : children())
			if (auto* row = qobject_cast<KeyPointWidgetInternal*>(child))
				found.push_back(row);
		return found;
	}

	KeyPointWidgetInternal* KeyPointsPanel::row(const std::string& name) const
	{
		for (KeyPointWidgetInternal* r : rows())
			if (r->name() == name)
				return r;
		return nullptr;
	}

	KeyPointWidgetInternal* KeyPointsPanel::addRow(const std::string& name, int n)
	{
		// The row starts without a parent; putting it into the panel's layout makes it a child,
		// and only then can rows() find it. Nothing is written to the strategy here.
		auto* added = new KeyPointWidgetInternal(nullptr, n, name, this, &mainWindow, &view, &viewGroup);
		added->shotKeyPointSet.connect(this, &KeyPointsPanel::onShotKeypointsSet);
		if (auto* box = qobject_cast<QVBoxLayout*>(layout()))
		{
			// Below the last row, above the name field.
			int position = 0;
			// With two rows above the name field the last match is k = 1, so the new row goes to
			// position 2. With no rows it goes to position 0, the top.
			for (int k = 0; k < box->count(); ++k)
				if (qobject_cast<KeyPointWidgetInternal*>(box->itemAt(k)->widget()))
					position = k + 1;
			box->insertWidget(position, added);
		}
		else if (layout())
			layout()->addWidget(added);
		else
			added->setParent(this);
		return added;
	}

	void KeyPointsPanel::setFocus(int shot)
	{
		// This selects a shot and has nothing to do with keyboard focus. An index outside the set
		// is ignored, so callers need not check for an empty set first.
		const XRay2D3DRegistrationAlgorithm* reg = registration();
		SharedImageSet* shots = reg ? reg->shotsWithGeom() : nullptr;
		if (!shots || shot < 0 || shot >= shots->size())
			return;
		Selection single;
		single.setSingle(shot);
		shots->setSelection(single);
	}

	// --- panel operations

	void KeyPointsPanel::afterInitialization()
	{
		for (KeyPointWidgetInternal* r : rows())
			r->afterInitialization();
	}

	void KeyPointsPanel::onSceneChanged() { updateWidget(); }

	void KeyPointsPanel::setAnnotationsVisible(bool visible)
	{
		// Stored before the rows are asked, because applyVisibility takes no argument and the new
		// state has to be in place by then.
		m_annotationsVisible = visible;
		for (KeyPointWidgetInternal* r : rows())
			r->applyVisibility();
		view.requestUpdate();
		for (InteractiveView* v : viewGroup.views())
			v->requestUpdate();
	}

	void KeyPointsPanel::updateWidget()
	{
		XRay2D3DRegistrationInitializationKeyPoints* strategy = keyPoints();
		if (!strategy)
		{
			logError("Keypoints initialization mis-constructed");
			return;
		}
		const int n = numShots();
		// The union of names over every shot and the volume: a key point marked in just one of
		// them still gets a row.
		std::set<std::string> names;
		for (const auto& shot : strategy->shotKeyPoints)
			for (const auto& entry : shot)
				names.insert(entry.first);
		for (const auto& entry : strategy->volumeKeyPoints())
			names.insert(entry.first);

		std::vector<KeyPointWidgetInternal*> gone;
		// erase does two jobs: a result of 0 means the strategy no longer has the name, and the
		// names left over afterwards are those still without a row. A second row of the same name
		// would also get 0 and be removed.
		for (KeyPointWidgetInternal* r : rows())
			if (!names.erase(r->name()))
				gone.push_back(r);
		for (KeyPointWidgetInternal* r : gone)
			// A row in the middle of one of its own handlers goes once that has returned.
			if (r->busy())
			{
				// Detaching at once keeps rows() from returning this row in the refresh loop
				// below, although it lives until the event loop deletes it.
				r->setParent(nullptr);
				r->deleteLater();
			}
			else
				delete r;

		for (const std::string& name : names)
		{
			// The set is sorted as text, so rows added together appear in that order: "10" comes
			// before "2".
			addRow(name, n);
			// Automatic numbering continues above the numeric names found: with "3" and "12" the
			// counter becomes 12 and takeName next gives "13". The counter is never lowered, not
			// even by onClear.
			if (const std::optional<int> v = canonicalInt(name); v && m_keyPointCounter < *v)
				m_keyPointCounter = *v;
		}

		for (KeyPointWidgetInternal* r : rows())
		{
			// A row keeps the shot count it was created with, which may differ from the current
			// one, so the smaller of the two bounds the loop.
			for (int i = 0; i < std::min(n, r->numShots()); ++i)
			{
				const auto* stored = strategy->p_shotKeyPoint(i, r->name());
				if (stored)
					r->updateShotAnnot(i, stored->value());
				else
					r->unsetShotAnnot(i);
				// The rays and lines are refreshed after the shot's point has been set or unset,
				// so that they follow its new state.
				r->updateTargetPointRays(i);
				r->updateShotErrorLineAnnot(i);
				r->updateEpipolarLineAnnot(i);
			}
			const auto& volume = strategy->volumeKeyPoints();
			if (auto it = volume.find(r->name()); it != volume.end())
				r->updateVolumeAnnot(it->second->value());
			else
				r->unsetVolumeAnnot();
		}
	}

	void KeyPointsPanel::onShotKeypointsSet(int shot)
	{
		const int n = numShots();
		if (n <= 0 || shot < 0 || shot >= n)
			return;
		// Wraps round: with 3 shots, shot 2 is followed by shot 0. With a single shot next equals
		// shot, which the loop has just found not pending, so nothing moves.
		const int next = (shot + 1) % n;
		bool advance = false;
		for (KeyPointWidgetInternal* r : rows())
		{
			if (r->shotPending(shot))
				return;
			advance = advance || r->shotPending(next);
		}
		if (advance)
			setFocus(next);
	}

	// --- handlers

	std::string KeyPointsPanel::takeName()
	{
		// Typed text wins and leaves the counter alone. Otherwise the call uses up a number, so it
		// should be made once per key point.
		std::string name = m_nameField->text().toStdString();
		if (!name.empty())
			return name;
		++m_keyPointCounter;
		m_nameField->setPlaceholderText(QString::number(m_keyPointCounter));
		return std::to_string(m_keyPointCounter);
	}

	void KeyPointsPanel::showAnnotations()
	{
		setAnnotationsVisible(true);
		m_toggleAnnotationsButton->setText(tr("Hide annotations"));
	}

	void KeyPointsPanel::onAdd()
	{
		// Placing starts at shot 0, from where onShotKeypointsSet leads on shot by shot.
		setFocus(0);
		showAnnotations();
		const std::string name = takeName();
		if (row(name))
		{
			// A refused typed name stays in the field for correction. A refused automatic number
			// is already used up, so the next click tries the following one.
			logError("Key already present");
			return;
		}
		addRow(name, numShots());
		m_nameField->clear();
	}

	void KeyPointsPanel::onImport()
	{
		XRay2D3DRegistrationInitializationKeyPoints* strategy = keyPoints();
		const AnnotationModel* annotations = mainWindow.annotationModel();
		if (!strategy || !annotations)
			return;
		const XRay2D3DRegistrationAlgorithm& reg = strategy->registration();
		const std::vector<GlAnnotation*> onVolume = annotations->getAnnotations(reg.volume(), true);
		const std::vector<GlAnnotation*> onShots = annotations->getAnnotations(reg.shotsWithGeom(), true);
		if (onVolume.empty() && onShots.empty())
		{
			logError("Could not load points from empty annotation lists.");
			return;
		}
		const int n = numShots();
		// With one shot or none the question is skipped. Declining leaves out the shot points
		// only; rows and volume points are still created.
		const bool allShots = n <= 1 || QtHelpers::question(this, tr("Import keypoints for multiple frames"),
															 tr("Multiple XRay frames detected. Do you want to import 2D keypoints for all the frames?"));

		// Annotations of one name are one key point: its shot points come from the shots they were
		// made on, and names that had a row before the import are refused.
		std::map<std::string, KeyPointWidgetInternal*> imported;
		for (size_t m = 0; m < std::max(onShots.size(), onVolume.size()); ++m)
		{
			GlPoint* s = pointAt(onShots, m);
			GlPoint* v = pointAt(onVolume, m);
			if (!s && !v)
				continue;
			showAnnotations();
			// Shot and volume annotations are paired by index, and the shot's name wins: "A" on
			// the shots and "B" on the volume at the same index both go to key point "A".
			std::string name = cleanName((s ? s : v)->name());
			if (name.empty())
				name = takeName();
			KeyPointWidgetInternal* target = imported.count(name) ? imported[name] : nullptr;
			if (!target)
			{
				if (row(name))
				{
					// This ends the whole import, not just the current pair; key points imported
					// before it stay.
					logError("Key already present");
					return;
				}
				target = imported[name] = addRow(name, n);
			}
			if (v)
			{
				target->addVolumeAnnot();
				if (const std::optional<Eigen::Vector3d> p = v->point())
				{
					strategy->setVolumeKeyPoint(name, *p);
					target->updateVolumeAnnot(*p);
				}
				// The source annotation is hidden because the row now draws the point. Shot
				// annotations are hidden only after their point has been taken.
				v->setVisible(false);
			}
			if (s && allShots)
			{
				// A negative result means the shot is not known. With a single shot there is no
				// doubt, so the point goes to shot 0.
				int frame = annotations->frameOf(s);
				if (frame < 0 && n == 1)
					frame = 0;
				if (frame < 0 || frame >= n)
					logError("The shot of annotation " + name + " is unknown: its point is not imported");
				else if (const std::optional<Eigen::Vector3d> p = s->point())
				{
					strategy->setShotKeyPoint(frame, name, *p);
					target->updateShotAnnot(frame, *p);
					s->setVisible(false);
				}
			}
			// Typed text can name one nameless annotation only; later ones get automatic numbers.
			m_nameField->clear();
		}
	}

	void KeyPointsPanel::onToggle()
	{
		// Read before the change: the button names the next action, so hiding makes it say "Show
		// annotations".
		const bool visible = m_annotationsVisible;
		m_toggleAnnotationsButton->setText(visible ? tr("Show annotations") : tr("Hide annotations"));
		setAnnotationsVisible(!visible);
	}

	void KeyPointsPanel::onClear()
	{
		for (KeyPointWidgetInternal* r : rows())
		{
			r->clearKeyPoint();
			// The refresh below may delete such a row straight away; Qt then discards the pending
			// deferred deletion along with the object.
			r->deleteLater();
		}
		onSceneChanged();
	}
}
