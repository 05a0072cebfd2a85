// The metadata panel's text and measurement summary for the documented record shapes.
#include "ui/metadata_panel.h"
#include "ui_test_support.h"

namespace lumenfield {
namespace {

// Feeds one panel a series of hand-built records and compares the text it produces, then does the
// same for the measurement summary. Each update replaces what the previous one showed, so the
// records can follow one another on a single panel. The documented lines are compared by position
// or by substring, which makes the order of sections and the blank lines between them part of what
// is tested.
TEST(MetadataPanel, TextForRecords) {
    MetadataPanel panel;
    panel.update_metadata(std::nullopt);
    EXPECT_EQ(panel.text(), "No image loaded");

    // The zero Z pixel size and the empty source must leave no line behind: the blank line at
    // index 15 follows directly after the Y line at index 14.
    MetadataRecord tiff = {{"file_path", "/data/cells.tif"},
                           {"format", "TIFF"},
                           {"dimensions", {{"time", 1}, {"z", 3}, {"channels", 2}, {"height", 24}, {"width", 32}}},
                           {"dimensions_str", "T=1, Z=3, C=2, Y=24, X=32"},
                           {"spatial_calibration", {{"pixel_size_x_um", 0.5}, {"pixel_size_y_um", 0.5},
                                                    {"pixel_size_z_um", 0}, {"source", ""}}}};
    // The positions are zero-based and passed as time, Z, channel: 0, 2, 1 reads as 1 / 1, 3 / 3
    // and 2 / 2.
    panel.update_metadata(tiff, 0, 2, 1);
    const QStringList lines = panel.text().split('\n');
    EXPECT_EQ(lines.mid(0, 4), (QStringList{"File: cells.tif", "Path: /data/cells.tif", "Format: TIFF", ""}));
    EXPECT_EQ(lines.mid(4, 6), (QStringList{"Dimensions:", "  Time: 1", "  Z-stack: 3", "  Channels: 2",
                                            "  Height: 24 px", "  Width: 32 px"}));
    EXPECT_EQ(lines.at(10), "  Full: T=1, Z=3, C=2, Y=24, X=32");
    EXPECT_EQ(lines.at(12), "Spatial Calibration:");
    EXPECT_TRUE(lines.at(13).startsWith("  X: "));
    EXPECT_TRUE(lines.at(14).startsWith("  Y: "));
    EXPECT_EQ(lines.mid(15), (QStringList{"", "Current Position:", "  Time: 1 / 1", "  Z: 3 / 3", "  Channel: 2 / 2", ""}));

    MetadataRecord remote = {{"file_path", "C:\\cache\\slide.svs"}, {"source_url", "https://example.org/s.svs"},
                             {"acquisition", {{"Objective", "20x"}}},
                             {"dicom_study", {{"Modality", "SM"}}}};
    panel.update_metadata(remote);
    const QString text = panel.text();
    EXPECT_TRUE(text.startsWith("File: slide.svs\nSource URL: https://example.org/s.svs\nCached Path: C:\\cache\\slide.svs\n"));
    // The text holds "Cached Path: C:", so the first half is true and the check comes down to no
    // line starting with "Path:".
    EXPECT_FALSE(text.contains("Path: C") && text.contains("\nPath:"));
    EXPECT_TRUE(text.contains("Acquisition:\n  Objective: 20x\n\nStudy / Series:\n  Modality: SM\n"));

    // Notes a reader left in the record are shown, each on its own line.
    MetadataRecord screen = {{"file_path", "/data/scan.tif"},
                             {"notes", {"Resolution tags look like a screen default; not used as pixel size"}}};
    panel.update_metadata(screen);
    EXPECT_TRUE(panel.text().contains("\nNotes:\n  Resolution tags look like a screen default; not used as pixel size\n"))
        << panel.text().toStdString();
}

TEST(MetadataPanel, MeasurementSummary) {
    MetadataPanel panel;
    EXPECT_EQ(panel.summary(),
              "Measurement mode available\nNo scale metadata detected, so distances will be shown in pixels.");
    panel.update_measurement_summary(OrderedJson{{"pixel_size_x_um", 0.25}, {"pixel_size_y_um", 0.25}});
    EXPECT_TRUE(panel.summary().startsWith("Measurement ready\nScale X "));
    EXPECT_TRUE(panel.summary().endsWith("\nSource: embedded metadata"));
    // A 12 by 5 px ruler has length sqrt(144 + 25) = 13. With no calibration the summary gives
    // pixels and no scale line.
    panel.update_measurement_summary(OrderedJson(), OrderedJson{{"formatted_length", "13.0 px"}, {"is_calibrated", false},
                                                               {"delta_x_px", 12}, {"delta_y_px", 5}});
    EXPECT_EQ(panel.summary(), "Length: 13.0 px\ndx 12.0 px | dy 5.0 px\nClick and drag in Measure mode to place a ruler.");
    panel.clear();
    EXPECT_EQ(panel.text(), "No image loaded");
}

}  // namespace
}  // namespace lumenfield
