/*
 * Builds the calibration panel's form: three tab pages for point extraction, phantom and
 * calibration, and below them the output folder and the run buttons. setupUi creates the widgets
 * and layouts through small helpers that set their object names, and keeps them in members for the
 * controller to read and connect. The values passed to the helpers are the form's starting values.
 * It then sets buddies and tab order, calls retranslateUi for the captions, and links the check
 * boxes that show or enable other widgets. That order matters, because the later steps use
 * widgets, pages and names made by the earlier ones.
 */
#include "gui/ConeBeamCalibrationControllerForm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QSpinBox>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace
{
	// The parent owns the new object. If T is a layout and the parent a widget, the constructor
	// also installs it as that widget's top-level layout, of which a widget can have just one. P
	// is deduced from the argument, so a call without a parent has to pass a typed null pointer.
	template <class T, class P>
	T* named(P* parent, const char* name)
	{
		T* object = new T(parent);
		object->setObjectName(QString::fromUtf8(name));
		return object;
	}

	// For nested layouts. They are made without a parent and get one when addLayout puts them into
	// another layout; giving them the page itself would clash with the top-level layout it already
	// has.
	template <class T>
	T* layout(const char* name)
	{
		T* l = new T();
		l->setObjectName(QString::fromUtf8(name));
		return l;
	}

	QDoubleSpinBox* doubleBox(QWidget* parent, const char* name, double minimum, double maximum, double value, int decimals = 2, double step = 1.0)
	{
		auto* box = named<QDoubleSpinBox>(parent, name);
		// The decimals come first because QDoubleSpinBox rounds its limits and its value to the
		// decimals in force. With the default of two, a value of 0.0001 would turn into 0.00.
		box->setDecimals(decimals);
		// The range must be set before the value, since setValue clamps to it. The default range
		// ends at 99.99, so a starting value of 852 would otherwise be cut to 99.99.
		box->setRange(minimum, maximum);
		box->setSingleStep(step);
		box->setValue(value);
		return box;
	}

	QSpinBox* intBox(QWidget* parent, const char* name, int minimum, int maximum, int value)
	{
		auto* box = named<QSpinBox>(parent, name);
		// Range before value here too: a QSpinBox starts with 0 to 99 and clamps what it is given.
		box->setRange(minimum, maximum);
		box->setValue(value);
		return box;
	}

	QCheckBox* check(QWidget* parent, const char* name, bool checked = false)
	{
		auto* box = named<QCheckBox>(parent, name);
		box->setChecked(checked);
		return box;
	}

	// The spacers ask for little room but expand in one direction, so they take up the free space
	// and push their neighbours to the other side.
	QSpacerItem* verticalSpacer() { return new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding); }
	QSpacerItem* horizontalSpacer() { return new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum); }

	/// Minimum wide, fixed high, stretching first.
	void stretchWide(QWidget* widget)
	{
		// The size hint is the least width and the height is fixed. The stretch of 1 lets the
		// column holding the widget claim spare width before columns without a stretch.
		QSizePolicy policy(QSizePolicy::Minimum, QSizePolicy::Fixed);
		policy.setHorizontalStretch(1);
		widget->setSizePolicy(policy);
	}
}

// Call it once per panel and before using any member, because this is where the members get their
// widgets. Everything ends up owned by the panel through Qt's parent chain, so the form must not
// delete it.
void Ui_ConeBeamCalibrationController::setupUi(QWidget* panel)
{
	// A name that the caller has already given to the panel is kept.
	if (panel->objectName().isEmpty())
		panel->setObjectName(QString::fromUtf8("ConeBeamCalibrationController"));
	panel->resize(425, 779);
	verticalLayout = named<QVBoxLayout>(panel, "verticalLayout");
	tab = named<QTabWidget>(panel, "tab");

	// --- Point extraction
	tabPointExtraction = named<QWidget>(static_cast<QWidget*>(nullptr), "tabPointExtraction");
	// The page was created without a parent; addTab further down hands it to the tab widget, which
	// then owns it. The short alias is the parent of the page's own widgets.
	QWidget* pe = tabPointExtraction;
	verticalLayout_2 = named<QVBoxLayout>(pe, "verticalLayout_2");
	gridLayout_4 = layout<QGridLayout>("gridLayout_4");
	doubleSpinBoxMinDiameter = doubleBox(pe, "doubleSpinBoxMinDiameter", 1.0, 100.0, 3.0);
	doubleSpinBoxMaxDiameter = doubleBox(pe, "doubleSpinBoxMaxDiameter", 1.0, 100.0, 15.0);
	label_24 = named<QLabel>(pe, "label_24");
	label_23 = named<QLabel>(pe, "label_23");
	label_25 = named<QLabel>(pe, "label_25");
	label_21 = named<QLabel>(pe, "label_21");
	// Each row reads caption, box, unit. The grid position alone decides where a widget appears,
	// not the order in which it was created.
	gridLayout_4->addWidget(label_23, 0, 0);
	gridLayout_4->addWidget(doubleSpinBoxMinDiameter, 0, 1);
	gridLayout_4->addWidget(label_24, 0, 2);
	gridLayout_4->addWidget(label_21, 1, 0);
	gridLayout_4->addWidget(doubleSpinBoxMaxDiameter, 1, 1);
	gridLayout_4->addWidget(label_25, 1, 2);
	verticalLayout_2->addLayout(gridLayout_4);
	checkBoxAdvancedSettings = check(pe, "checkBoxAdvancedSettings");
	verticalLayout_2->addWidget(checkBoxAdvancedSettings);

	// The advanced settings share one container, so a single setVisible shows or hides them all.
	// Hidden boxes keep their values, which can still be read.
	widgetAdvancedSettings = named<QWidget>(pe, "widgetAdvancedSettings");
	QWidget* adv = widgetAdvancedSettings;
	gridLayout_2 = named<QGridLayout>(adv, "gridLayout_2");
	label_44 = named<QLabel>(adv, "label_44");
	label_39 = named<QLabel>(adv, "label_39");
	label_43 = named<QLabel>(adv, "label_43");
	// A container within the container: it can be seen only while the advanced settings are shown
	// and it is not hidden itself.
	widgetEllipseSettings = named<QWidget>(adv, "widgetEllipseSettings");
	advancedEllipseSettings = named<QGridLayout>(widgetEllipseSettings, "advancedEllipseSettings");
	checkBoxDelPoints = check(widgetEllipseSettings, "checkBoxDelPoints");
	// Six decimals are needed for the starting value of 0.0001.
	doubleSpinBoxDelPointsMaxDist = doubleBox(widgetEllipseSettings, "doubleSpinBoxDelPointsMaxDist", 0.0, 99.99, 0.0001, 6);
	// Disabled by hand to match its unchecked check box. The toggled link made at the end of
	// setupUi reacts to changes only and would not set this starting state.
	doubleSpinBoxDelPointsMaxDist->setEnabled(false);
	checkBoxDuplPoints = check(widgetEllipseSettings, "checkBoxDuplPoints");
	doubleSpinBoxDuplPointsMaxDist = doubleBox(widgetEllipseSettings, "doubleSpinBoxDuplPointsMaxDist", 0.0, 99.99, 0.5, 1);
	doubleSpinBoxDuplPointsMaxDist->setEnabled(false);
	advancedEllipseSettings->addWidget(checkBoxDelPoints, 0, 0, 1, 2);
	advancedEllipseSettings->addWidget(doubleSpinBoxDelPointsMaxDist, 0, 2);
	// The check box spans rows 1 and 2 and columns 0 and 1, while its distance box sits in row 1
	// of column 2.
	advancedEllipseSettings->addWidget(checkBoxDuplPoints, 1, 0, 2, 2);
	advancedEllipseSettings->addWidget(doubleSpinBoxDuplPointsMaxDist, 1, 2);
	doubleSpinBoxIsoThreshold = doubleBox(adv, "doubleSpinBoxIsoThreshold", 0.0, 1.0, 0.9, 2, 0.1);
	checkBoxMirrorElpsPoints = check(adv, "checkBoxMirrorElpsPoints");
	spinBoxPointTolerance = intBox(adv, "spinBoxPointTolerance", 1, 99, 4);
	label_42 = named<QLabel>(adv, "label_42");
	checkBoxCheckConvexity = check(adv, "checkBoxCheckConvexity");
	doubleSpinBoxGradientThreshold = doubleBox(adv, "doubleSpinBoxGradientThreshold", 0.0, 1.0, 0.2, 2, 0.1);
	label_22 = named<QLabel>(adv, "label_22");
	spinBoxMinTrackLength = intBox(adv, "spinBoxMinTrackLength", 1, 10000, 2);
	label_6 = named<QLabel>(adv, "label_6");
	label_45 = named<QLabel>(adv, "label_45");
	label_20 = named<QLabel>(adv, "label_20");
	spinBoxMatchingThreshold = intBox(adv, "spinBoxMatchingThreshold", 1, 100, 20);
	// Despite the prefix of its name this is a QDoubleSpinBox, so connections and reads must use
	// the double versions of valueChanged and value.
	spinBoxPointContrast = doubleBox(adv, "spinBoxPointContrast", 0.0, 100.0, 0.05, 2, 0.01);
	stretchWide(spinBoxPointContrast);
	doubleSpinBoxRadiusThreshold = doubleBox(adv, "doubleSpinBoxRadiusThreshold", 0.0, 99.99, 1.2);
	label_7 = named<QLabel>(adv, "label_7");
	// Rows 0 to 6 hold a caption and a box, and rows 5 and 6 also a unit in column 2. The check
	// boxes start at row 8; row 7 has no widget and takes no height.
	gridLayout_2->addWidget(label_6, 0, 0);
	gridLayout_2->addWidget(spinBoxPointContrast, 0, 1);
	gridLayout_2->addWidget(label_22, 1, 0);
	gridLayout_2->addWidget(doubleSpinBoxGradientThreshold, 1, 1);
	gridLayout_2->addWidget(label_20, 2, 0);
	gridLayout_2->addWidget(doubleSpinBoxIsoThreshold, 2, 1);
	gridLayout_2->addWidget(label_7, 3, 0);
	gridLayout_2->addWidget(doubleSpinBoxRadiusThreshold, 3, 1);
	gridLayout_2->addWidget(label_39, 4, 0);
	gridLayout_2->addWidget(spinBoxMinTrackLength, 4, 1);
	gridLayout_2->addWidget(label_42, 5, 0);
	gridLayout_2->addWidget(spinBoxMatchingThreshold, 5, 1);
	gridLayout_2->addWidget(label_43, 5, 2);
	gridLayout_2->addWidget(label_44, 6, 0);
	gridLayout_2->addWidget(spinBoxPointTolerance, 6, 1);
	gridLayout_2->addWidget(label_45, 6, 2);
	gridLayout_2->addWidget(checkBoxCheckConvexity, 8, 1, 1, 2);
	gridLayout_2->addWidget(checkBoxMirrorElpsPoints, 9, 0, 1, 2);
	// Spans all three columns, because the container has a grid of its own whose columns need not
	// line up with these.
	gridLayout_2->addWidget(widgetEllipseSettings, 10, 0, 1, 3);
	verticalLayout_2->addWidget(widgetAdvancedSettings);

	// This check box has the same caption as pushButtonJoinTracks below, so the two can be told
	// apart only by member or object name.
	checkBoxJoinTracks = check(pe, "checkBoxJoinTracks");
	verticalLayout_2->addWidget(checkBoxJoinTracks);
	checkBoxContrastEnhancement = check(pe, "checkBoxContrastEnhancement");
	verticalLayout_2->addWidget(checkBoxContrastEnhancement);
	// Makes one row of buttons, left to right in the order of the list. It takes the addresses of
	// the button members, so each new button is stored in the form as well as added to the row;
	// the row pointer is filled through the reference.
	const auto buttonRow = [&](QHBoxLayout*& row, const char* name, std::initializer_list<std::pair<QPushButton**, const char*>> buttons) {
		row = layout<QHBoxLayout>(name);
		for (const auto& entry : buttons)
		{
			*entry.first = named<QPushButton>(pe, entry.second);
			row->addWidget(*entry.first);
		}
		verticalLayout_2->addLayout(row);
	};
	buttonRow(horizontalLayout_7, "horizontalLayout_7", {{&pushButtonExtractCurrent, "pushButtonExtractCurrent"}, {&pushButtonExtractAll, "pushButtonExtractAll"}});
	buttonRow(horizontalLayout, "horizontalLayout", {{&pushButtonTrackPoints, "pushButtonTrackPoints"}, {&pushButtonJoinTracks, "pushButtonJoinTracks"}});
	buttonRow(horizontalLayout_2, "horizontalLayout_2", {{&pushButtonShowAllPoints, "pushButtonShowAllPoints"}, {&pushButtonShowPointEditor, "pushButtonShowPointEditor"}});
	// Both buttons stay down when pressed, so their toggled signal carries an on or off state that
	// fits a slot with a bool argument.
	pushButtonShowAllPoints->setCheckable(true);
	pushButtonShowPointEditor->setCheckable(true);
	buttonRow(horizontalLayout_9, "horizontalLayout_9",
			  {{&pushButtonClearPoints, "pushButtonClearPoints"}, {&pushButtonLoadPoints, "pushButtonLoadPoints"}, {&pushButtonSavePoints, "pushButtonSavePoints"}});
	// The leading :: picks the helper function; without it the name would mean the member being
	// assigned. The spacer comes last on the page and keeps the widgets above it at the top.
	verticalSpacer = ::verticalSpacer();
	verticalLayout_2->addItem(verticalSpacer);
	// The caption stays empty until retranslateUi sets it. The order of the three addTab calls
	// fixes the page indices 0, 1 and 2.
	tab->addTab(tabPointExtraction, QString());

	// --- Phantom
	tabPhantom = named<QWidget>(static_cast<QWidget*>(nullptr), "tabPhantom");
	QWidget* ph = tabPhantom;
	verticalLayout_4 = named<QVBoxLayout>(ph, "verticalLayout_4");
	comboBoxPhantomConfiguration = named<QComboBox>(ph, "comboBoxPhantomConfiguration");
	// An editable box can hold text that is not among its items, so its current text need not name
	// an existing entry. By Qt's default, pressing Return also appends the typed text as a new
	// item.
	comboBoxPhantomConfiguration->setEditable(true);
	verticalLayout_4->addWidget(comboBoxPhantomConfiguration);
	horizontalLayout_4 = layout<QHBoxLayout>("horizontalLayout_4");
	horizontalSpacer = ::horizontalSpacer();
	// The spacer goes in before the two buttons and so pushes them to the right edge.
	horizontalLayout_4->addItem(horizontalSpacer);
	pushButtonSavePhantom = named<QPushButton>(ph, "pushButtonSavePhantom");
	pushButtonDeletePhantom = named<QPushButton>(ph, "pushButtonDeletePhantom");
	horizontalLayout_4->addWidget(pushButtonSavePhantom);
	horizontalLayout_4->addWidget(pushButtonDeletePhantom);
	verticalLayout_4->addLayout(horizontalLayout_4);
	gridLayout = layout<QGridLayout>("gridLayout");
	label_18 = named<QLabel>(ph, "label_18");
	label = named<QLabel>(ph, "label");
	label_4 = named<QLabel>(ph, "label_4");
	label_3 = named<QLabel>(ph, "label_3");
	label_5 = named<QLabel>(ph, "label_5");
	label_17 = named<QLabel>(ph, "label_17");
	label_16 = named<QLabel>(ph, "label_16");
	spinBoxPhantomSpheres = intBox(ph, "spinBoxPhantomSpheres", 5, 1000, 8);
	stretchWide(spinBoxPhantomSpheres);
	// Height and angle steps may be negative, which reverses their direction. With the starting
	// values, 8 spheres at 45 degrees each make 8 * 45 = 360 degrees, one full turn.
	doubleSpinBoxPhantomDeltaHeight = doubleBox(ph, "doubleSpinBoxPhantomDeltaHeight", -100.0, 100.0, 5.0, 2, 0.1);
	doubleSpinBoxPhantomDeltaAngle = doubleBox(ph, "doubleSpinBoxPhantomDeltaAngle", -360.0, 360.0, 45.0);
	doubleSpinBoxPhantomDiameter = doubleBox(ph, "doubleSpinBoxPhantomDiameter", 1.0, 10000.0, 100.0);
	gridLayout->addWidget(label, 1, 0);
	gridLayout->addWidget(spinBoxPhantomSpheres, 1, 1);
	gridLayout->addWidget(label_4, 2, 0);
	gridLayout->addWidget(doubleSpinBoxPhantomDeltaHeight, 2, 1);
	gridLayout->addWidget(label_18, 2, 2);
	gridLayout->addWidget(label_5, 3, 0);
	gridLayout->addWidget(doubleSpinBoxPhantomDeltaAngle, 3, 1);
	gridLayout->addWidget(label_17, 3, 2);
	gridLayout->addWidget(label_3, 4, 0);
	gridLayout->addWidget(doubleSpinBoxPhantomDiameter, 4, 1);
	gridLayout->addWidget(label_16, 4, 2);
	verticalLayout_4->addLayout(gridLayout);
	checkBoxPhantomDoubleHelix = check(ph, "checkBoxPhantomDoubleHelix");
	verticalLayout_4->addWidget(checkBoxPhantomDoubleHelix);
	checkBoxPhantomCircular = check(ph, "checkBoxPhantomCircular");
	verticalLayout_4->addWidget(checkBoxPhantomCircular);
	horizontalLayout_5 = layout<QHBoxLayout>("horizontalLayout_5");
	checkBoxCustomPhantom = check(ph, "checkBoxCustomPhantom");
	pushButtonLoadPhantom = named<QPushButton>(ph, "pushButtonLoadPhantom");
	// Starts disabled, and setupUi ties it to no check box, so enabling it is up to the code that
	// uses the form.
	pushButtonLoadPhantom->setEnabled(false);
	horizontalLayout_5->addWidget(checkBoxCustomPhantom);
	horizontalLayout_5->addWidget(pushButtonLoadPhantom);
	verticalLayout_4->addLayout(horizontalLayout_5);
	verticalSpacer_2 = ::verticalSpacer();
	verticalLayout_4->addItem(verticalSpacer_2);
	tab->addTab(tabPhantom, QString());

	// --- Calibration
	tabCalibration = named<QWidget>(static_cast<QWidget*>(nullptr), "tabCalibration");
	QWidget* ca = tabCalibration;
	verticalLayout_5 = named<QVBoxLayout>(ca, "verticalLayout_5");
	groupBoxOptimizeDeviceParameters = named<QGroupBox>(ca, "groupBoxOptimizeDeviceParameters");
	groupBoxOptimizeDeviceParameters->setMinimumSize(0, 0);
	// The group has no check mark of its own; checkBoxAlignMatricesToDevPars enables and disables
	// it through the link at the end.
	groupBoxOptimizeDeviceParameters->setCheckable(false);
	QGroupBox* g = groupBoxOptimizeDeviceParameters;
	gridLayout_6 = named<QGridLayout>(g, "gridLayout_6");
	// Of the fourteen parameters, checkBoxTilt and checkBoxDetOffsetX start unchecked and the
	// other twelve checked.
	checkBoxAngleRange = check(g, "checkBoxAngleRange", true);
	checkBoxDetShearX = check(g, "checkBoxDetShearX", true);
	checkBoxReconRotY = check(g, "checkBoxReconRotY", true);
	checkBoxSrcPatDist = check(g, "checkBoxSrcPatDist", true);
	checkBoxTilt = check(g, "checkBoxTilt", false);
	checkBoxReconOffsetX = check(g, "checkBoxReconOffsetX", true);
	checkBoxSrcDetDist = check(g, "checkBoxSrcDetDist", true);
	checkBoxAngleStart = check(g, "checkBoxAngleStart", true);
	checkBoxReconOffsetY = check(g, "checkBoxReconOffsetY", true);
	checkBoxReconRotX = check(g, "checkBoxReconRotX", true);
	checkBoxReconOffsetZ = check(g, "checkBoxReconOffsetZ", true);
	checkBoxDetRotation = check(g, "checkBoxDetRotation", true);
	checkBoxDetOffsetX = check(g, "checkBoxDetOffsetX", false);
	checkBoxDetShearY = check(g, "checkBoxDetShearY", true);
	const std::pair<QCheckBox*, QCheckBox*> rows[] = {{checkBoxSrcDetDist, checkBoxAngleStart}, {checkBoxSrcPatDist, checkBoxReconOffsetX},
													  {checkBoxTilt, checkBoxReconOffsetY},		  {checkBoxAngleRange, checkBoxReconOffsetZ},
													  {checkBoxDetOffsetX, checkBoxReconRotX},	  {checkBoxDetRotation, checkBoxReconRotY},
													  {checkBoxDetShearX, checkBoxDetShearY}};
	// The bound must equal the number of pairs in rows, so it changes with the table. Row 0 of the
	// grid stays empty: r = 2, for instance, puts Tilt and Recon offset Y into row 3.
	for (int r = 0; r < 7; ++r)
	{
		gridLayout_6->addWidget(rows[r].first, r + 1, 0);
		gridLayout_6->addWidget(rows[r].second, r + 1, 1);
	}
	verticalLayout_5->addWidget(groupBoxOptimizeDeviceParameters);
	// Starts checked, which agrees with the group box being enabled from the start. Clearing it
	// later greys out all fourteen boxes but leaves their check marks as they are.
	checkBoxAlignMatricesToDevPars = check(ca, "checkBoxAlignMatricesToDevPars", true);
	verticalLayout_5->addWidget(checkBoxAlignMatricesToDevPars);
	checkBoxOptimizePoints = check(ca, "checkBoxOptimizePoints", true);
	verticalLayout_5->addWidget(checkBoxOptimizePoints);
	horizontalLayout_3 = layout<QHBoxLayout>("horizontalLayout_3");
	checkBoxFixedSourcePatientDistance = check(ca, "checkBoxFixedSourcePatientDistance");
	doubleSpinBoxFixedSourcePatientDistance = doubleBox(ca, "doubleSpinBoxFixedSourcePatientDistance", 1.0, 100000.0, 852.0);
	horizontalLayout_3->addWidget(checkBoxFixedSourcePatientDistance);
	horizontalLayout_3->addWidget(doubleSpinBoxFixedSourcePatientDistance);
	verticalLayout_5->addLayout(horizontalLayout_3);
	horizontalLayout_8 = layout<QHBoxLayout>("horizontalLayout_8");
	label_40 = named<QLabel>(ca, "label_40");
	// Three decimals, because the lower limit of 0.001 would round to 0.00 with two.
	doubleSpinBoxPixelSize = doubleBox(ca, "doubleSpinBoxPixelSize", 0.001, 1000.0, 0.1, 3, 0.05);
	label_41 = named<QLabel>(ca, "label_41");
	horizontalSpacer_2 = ::horizontalSpacer();
	horizontalLayout_8->addWidget(label_40);
	horizontalLayout_8->addWidget(doubleSpinBoxPixelSize);
	horizontalLayout_8->addWidget(label_41);
	horizontalLayout_8->addItem(horizontalSpacer_2);
	verticalLayout_5->addLayout(horizontalLayout_8);
	pushButtonCalibrate = named<QPushButton>(ca, "pushButtonCalibrate");
	verticalLayout_5->addWidget(pushButtonCalibrate);
	verticalSpacer_3 = ::verticalSpacer();
	verticalLayout_5->addItem(verticalSpacer_3);
	tab->addTab(tabCalibration, QString());
	// The tab widget enters the panel's layout first; the rows added after it appear below it and
	// stay visible on whichever page is open.
	verticalLayout->addWidget(tab);

	// --- Below the tabs
	horizontalLayout_10 = layout<QHBoxLayout>("horizontalLayout_10");
	label_2 = named<QLabel>(panel, "label_2");
	lineEditOutputFolder = named<QLineEdit>(panel, "lineEditOutputFolder");
	// The path cannot be typed, only set by code, but it can still be selected and copied.
	lineEditOutputFolder->setReadOnly(true);
	toolButtonBrowseForOutputFolder = named<QToolButton>(panel, "toolButtonBrowseForOutputFolder");
	horizontalLayout_10->addWidget(label_2);
	horizontalLayout_10->addWidget(lineEditOutputFolder);
	horizontalLayout_10->addWidget(toolButtonBrowseForOutputFolder);
	verticalLayout->addLayout(horizontalLayout_10);
	horizontalLayout_6 = layout<QHBoxLayout>("horizontalLayout_6");
	pushButtonRun = named<QPushButton>(panel, "pushButtonRun");
	pushButtonSaveCalibration = named<QPushButton>(panel, "pushButtonSaveCalibration");
	horizontalLayout_6->addWidget(pushButtonRun);
	horizontalLayout_6->addWidget(pushButtonSaveCalibration);
	verticalLayout->addLayout(horizontalLayout_6);

	// A buddy can be set only once both label and box exist. It receives the focus when the
	// label's shortcut is pressed; the captions in retranslateUi hold no ampersand, so a shortcut
	// would have to be added there.
	label_23->setBuddy(doubleSpinBoxMinDiameter);
	label_21->setBuddy(doubleSpinBoxMaxDiameter);
	label->setBuddy(spinBoxPhantomSpheres);
	label_4->setBuddy(doubleSpinBoxPhantomDeltaHeight);
	label_5->setBuddy(doubleSpinBoxPhantomDeltaAngle);
	label_3->setBuddy(doubleSpinBoxPhantomDiameter);
	label_40->setBuddy(doubleSpinBoxPixelSize);
	label_2->setBuddy(lineEditOutputFolder);

	// The order in which the Tab key visits these widgets. All entries must have been created by
	// now, and a widget added to the form needs its own entry to get a chosen place.
	QWidget* const order[] = {tab,
							  doubleSpinBoxMinDiameter,
							  doubleSpinBoxMaxDiameter,
							  pushButtonExtractCurrent,
							  pushButtonExtractAll,
							  pushButtonTrackPoints,
							  pushButtonJoinTracks,
							  pushButtonShowAllPoints,
							  pushButtonShowPointEditor,
							  pushButtonClearPoints,
							  pushButtonLoadPoints,
							  pushButtonSavePoints,
							  comboBoxPhantomConfiguration,
							  pushButtonSavePhantom,
							  pushButtonDeletePhantom,
							  spinBoxPhantomSpheres,
							  doubleSpinBoxPhantomDeltaHeight,
							  doubleSpinBoxPhantomDeltaAngle,
							  doubleSpinBoxPhantomDiameter,
							  checkBoxPhantomDoubleHelix,
							  checkBoxCustomPhantom,
							  pushButtonLoadPhantom,
							  checkBoxSrcDetDist,
							  checkBoxSrcPatDist,
							  checkBoxTilt,
							  checkBoxAngleRange,
							  checkBoxDetOffsetX,
							  checkBoxDetRotation,
							  checkBoxDetShearX,
							  checkBoxAngleStart,
							  checkBoxReconOffsetX,
							  checkBoxReconOffsetY,
							  checkBoxReconOffsetZ,
							  checkBoxReconRotX,
							  checkBoxReconRotY,
							  checkBoxDetShearY,
							  checkBoxAlignMatricesToDevPars,
							  checkBoxOptimizePoints,
							  checkBoxFixedSourcePatientDistance,
							  doubleSpinBoxFixedSourcePatientDistance,
							  doubleSpinBoxPixelSize,
							  pushButtonCalibrate,
							  lineEditOutputFolder,
							  toolButtonBrowseForOutputFolder,
							  pushButtonRun,
							  pushButtonSaveCalibration};
	// Links neighbours in pairs, first tab with the minimum diameter, then the minimum with the
	// maximum, and so on. This works only from front to back, since each call places the second
	// widget behind the first. Qt also requires both to be in the same window, so the pages must
	// already be in the tab widget.
	for (size_t i = 1; i < std::size(order); ++i)
		QWidget::setTabOrder(order[i - 1], order[i]);

	// Must follow the addTab calls, because the tab captions are set through the index of each
	// page.
	retranslateUi(panel);
	// The links are made after the starting values were set, so filling the form triggers none of
	// them.
	QObject::connect(checkBoxAlignMatricesToDevPars, &QCheckBox::toggled, groupBoxOptimizeDeviceParameters, &QWidget::setEnabled);
	QObject::connect(checkBoxAdvancedSettings, &QCheckBox::toggled, widgetAdvancedSettings, &QWidget::setVisible);
	QObject::connect(checkBoxMirrorElpsPoints, &QCheckBox::toggled, widgetEllipseSettings, &QWidget::setVisible);
	QObject::connect(checkBoxDelPoints, &QCheckBox::toggled, doubleSpinBoxDelPointsMaxDist, &QWidget::setEnabled);
	QObject::connect(checkBoxDuplPoints, &QCheckBox::toggled, doubleSpinBoxDuplPointsMaxDist, &QWidget::setEnabled);
	tab->setCurrentIndex(0);
	// Connects slots of the panel named on_object_signal to the children with those object names,
	// hence its place after all names are set. The slots of ConeBeamCalibrationController do not
	// follow that pattern and need explicit connections.
	QMetaObject::connectSlotsByName(panel);
}

// Sets texts and nothing else, so it can run again after a change of language without touching the
// values entered or the connections.
void Ui_ConeBeamCalibrationController::retranslateUi(QWidget* panel)
{
	// The first argument is the context under which translation files store these texts. Changing
	// it or a source text loses the existing translation, and the text then appears as written
	// here.
	const auto tr = [](const char* text) { return QCoreApplication::translate("ConeBeamCalibrationController", text); };
	panel->setWindowTitle(tr("Cone-beam Calibration"));
	// The numbered labels get their meaning only from the captions given here; a label and its
	// unit, such as label_23 and label_24, belong together through their row in the grid.
	label_23->setText(tr("Min diameter"));
	label_24->setText(tr("pixels"));
	label_21->setText(tr("Max diameter"));
	label_25->setText(tr("pixels"));
	checkBoxAdvancedSettings->setText(tr("Show advanced settings"));
	label_6->setText(tr("Point contrast"));
	label_22->setText(tr("Gradient threshold"));
	label_20->setText(tr("Iso threshold"));
	label_7->setText(tr("Radius Threshold"));
	label_39->setText(tr("Min track length"));
	label_42->setText(tr("Matching threshold"));
	label_43->setText(tr("pixels"));
	label_44->setText(tr("Point tolerance"));
	label_45->setText(tr("points"));
	checkBoxCheckConvexity->setText(tr("Check convexity"));
	checkBoxMirrorElpsPoints->setText(tr("Mirror Ellipse Points"));
	checkBoxDelPoints->setText(tr("Deleted Point Max Distance"));
	checkBoxDuplPoints->setText(tr("Duplicate Point Max Distance"));
	checkBoxJoinTracks->setText(tr("Join tracks"));
	checkBoxContrastEnhancement->setText(tr("Perform contrast enhancement"));
	pushButtonExtractCurrent->setText(tr("Extract current"));
	pushButtonExtractAll->setText(tr("Extract all"));
	pushButtonTrackPoints->setText(tr("Track points"));
	pushButtonJoinTracks->setText(tr("Join tracks"));
	pushButtonShowAllPoints->setText(tr("Show all points"));
	pushButtonShowPointEditor->setText(tr("Show point editor"));
	pushButtonClearPoints->setText(tr("Clear points"));
	pushButtonLoadPoints->setText(tr("Load points"));
	pushButtonSavePoints->setText(tr("Save points"));
	// The page is looked up by its pointer, so the captions stay right if the pages are put in
	// another order.
	tab->setTabText(tab->indexOf(tabPointExtraction), tr("Point Extraction"));

	pushButtonSavePhantom->setText(tr("Save"));
	pushButtonDeletePhantom->setText(tr("Delete"));
	label->setText(tr("Spheres"));
	label_4->setText(tr("Delta Height"));
	// Unit labels are separate widgets, not suffixes of the spin boxes, so a change of unit has to
	// be made here and not at the box.
	label_18->setText(tr("mm"));
	label_5->setText(tr("Delta Angle"));
	label_17->setText(tr("deg"));
	label_3->setText(tr("Diameter"));
	label_16->setText(tr("mm"));
	checkBoxPhantomDoubleHelix->setText(tr("Double Helix"));
	checkBoxPhantomCircular->setText(tr("Circular phantom"));
	checkBoxCustomPhantom->setText(tr("Custom"));
	pushButtonLoadPhantom->setText(tr("Load ..."));
	tab->setTabText(tab->indexOf(tabPhantom), tr("Phantom"));

	groupBoxOptimizeDeviceParameters->setTitle(tr("Device parameters"));
	checkBoxSrcDetDist->setText(tr("Source-Detector"));
	checkBoxAngleStart->setText(tr("Angle start"));
	checkBoxSrcPatDist->setText(tr("Source-Patient"));
	checkBoxReconOffsetX->setText(tr("Recon offset X"));
	checkBoxTilt->setText(tr("Tilt"));
	checkBoxReconOffsetY->setText(tr("Recon offset Y"));
	checkBoxAngleRange->setText(tr("Angle range"));
	checkBoxReconOffsetZ->setText(tr("Recon offset Z"));
	checkBoxDetOffsetX->setText(tr("Detector Offset X"));
	checkBoxReconRotX->setText(tr("Recon rotation X"));
	checkBoxDetRotation->setText(tr("Detector Rotation"));
	checkBoxReconRotY->setText(tr("Recon rotation Y"));
	checkBoxDetShearX->setText(tr("Detector Shear X"));
	checkBoxDetShearY->setText(tr("Detector Shear Y"));
	checkBoxAlignMatricesToDevPars->setText(tr("Align matrices to device parameters"));
	checkBoxOptimizePoints->setText(tr("Optimize points"));
	checkBoxFixedSourcePatientDistance->setText(tr("Fix source-patient distance"));
	label_40->setText(tr("Pixel size"));
	label_41->setText(tr("mm"));
	pushButtonCalibrate->setText(tr("Calibrate"));
	tab->setTabText(tab->indexOf(tabCalibration), tr("Calibration"));

	label_2->setText(tr("Output folder"));
	toolButtonBrowseForOutputFolder->setText(tr("..."));
	pushButtonRun->setText(tr("Run"));
	pushButtonSaveCalibration->setText(tr("Save Calibration"));
}
